// Timeline files: fetching, checking and drawing attached files and images, and saving them.

const IMAGE_NEAR_BOTTOM_PX = 360;
const INLINE_IMAGE_BYTES = 8388608;
const INLINE_IMAGE = /^image\/(png|jpeg|jpg|gif|webp|heic)$/i;
// An image is drawn inline only when its own header names the declared type and a size within
// these bounds; beyond them it is offered as a file.
const IMAGE_MAX_PIXELS = 40000000;
const IMAGE_MAX_SIDE = 16384;
// No image is kept decoded larger than this on either side: a larger one is drawn from a copy
// scaled to it.
const PREVIEW_SIDE = 1280;
// Bidirectional controls and invisible format characters: never part of a file name shown or saved.
const NAME_FORMAT_CHARS = /[\u00AD\u061C\u180E\u200B\u200E\u200F\u202A-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB\u{E0000}-\u{E007F}]/gu;
const imageCache = new Map();
let previewQueue = Promise.resolve();
async function fetchFile(file) {
  const blob = await bridge.download(file.id, state.limits.attachment_bytes);
  return lc.decryptFile(blob, file.k, file.h);
}

// The width and height an image's own header gives, with the type it is by its first bytes
// ("png", "jpeg", "gif" or "webp"); null when the bytes are none of them or the header is cut short.
// For GIF and WebP the size covers every frame, as the decoders draw a frame beyond the screen.
function imageHeader(bytes) {
  const n = bytes.length;
  const u16be = function (i) { return (bytes[i] << 8) | bytes[i + 1]; };
  const u16le = function (i) { return bytes[i] | (bytes[i + 1] << 8); };
  const u24le = function (i) { return bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16); };
  const u32be = function (i) { return ((bytes[i] << 24) >>> 0) + ((bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]); };
  const ascii = function (i, text) {
    for (let k = 0; k < text.length; k++) if (bytes[i + k] !== text.charCodeAt(k)) return false;
    return true;
  };
  const sized = function (type, width, height) {
    return width > 0 && height > 0 ? { type: type, width: width, height: height } : null;
  };
  if (n >= 24 && ascii(0, '\x89PNG\r\n\x1a\n') && ascii(12, 'IHDR')) return sized('png', u32be(16), u32be(20));
  if (n >= 4 && bytes[0] === 0xFF && bytes[1] === 0xD8) {
    let i = 2;
    let turned = false;
    while (i + 3 < n) {
      if (bytes[i] !== 0xFF) return null;
      const marker = bytes[i + 1];
      if (marker === 0xFF) {
        i += 1;
        continue;
      }
      if (marker === 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      if (marker === 0xD9 || marker === 0xDA) return null;
      if (marker >= 0xC0 && marker <= 0xCF && marker !== 0xC4 && marker !== 0xC8 && marker !== 0xCC) {
        const head = i + 8 < n ? sized('jpeg', u16be(i + 7), u16be(i + 5)) : null;
        if (head) head.turned = turned;
        return head;
      }
      if (marker === 0xE1 && ascii(i + 4, 'Exif\0\0')) turned = exifTurned(bytes, i + 10, Math.min(n, i + 2 + u16be(i + 2)));
      i += 2 + u16be(i + 2);
    }
    return null;
  }
  if (n >= 13 && (ascii(0, 'GIF87a') || ascii(0, 'GIF89a'))) {
    let width = u16le(6);
    let height = u16le(8);
    const subBlocks = function (i) {
      while (i < n && bytes[i] !== 0) i += bytes[i] + 1;
      return i + 1;
    };
    let i = 13 + (bytes[10] & 0x80 ? 3 << ((bytes[10] & 7) + 1) : 0);
    while (i < n) {
      if (bytes[i] === 0x21) {
        i = subBlocks(i + 2);
      } else if (bytes[i] === 0x2C && i + 9 < n) {
        width = Math.max(width, u16le(i + 1) + u16le(i + 5));
        height = Math.max(height, u16le(i + 3) + u16le(i + 7));
        i = subBlocks(i + 11 + (bytes[i + 9] & 0x80 ? 3 << ((bytes[i + 9] & 7) + 1) : 0));
      } else {
        break;
      }
    }
    return sized('gif', width, height);
  }
  if (n >= 16 && ascii(0, 'RIFF') && ascii(8, 'WEBP')) {
    let width = 0;
    let height = 0;
    const cover = function (w, h) {
      width = Math.max(width, w);
      height = Math.max(height, h);
    };
    let i = 12;
    while (i + 8 <= n) {
      const size = (bytes[i + 4] | (bytes[i + 5] << 8) | (bytes[i + 6] << 16)) + bytes[i + 7] * 16777216;
      const d = i + 8;
      if (ascii(i, 'VP8 ') && d + 10 <= n && bytes[d + 3] === 0x9D && bytes[d + 4] === 0x01 && bytes[d + 5] === 0x2A) {
        cover(u16le(d + 6) & 0x3FFF, u16le(d + 8) & 0x3FFF);
      } else if (ascii(i, 'VP8L') && d + 5 <= n && bytes[d] === 0x2F) {
        const bits = u16le(d + 1) + u16le(d + 3) * 65536;
        cover((bits & 0x3FFF) + 1, (Math.floor(bits / 16384) & 0x3FFF) + 1);
      } else if (ascii(i, 'VP8X') && d + 10 <= n) {
        cover(u24le(d + 4) + 1, u24le(d + 7) + 1);
      } else if (ascii(i, 'ANMF') && d + 12 <= n) {
        cover(u24le(d) * 2 + u24le(d + 6) + 1, u24le(d + 3) * 2 + u24le(d + 9) + 1);
      }
      // A frame holds the chunks of its picture after its own 16 bytes.
      i = ascii(i, 'ANMF') ? d + 16 : d + size + (size & 1);
    }
    return sized('webp', width, height);
  }
  return null;
}

// Whether the Exif block at `start` (a TIFF header) turns the picture by a quarter, so that it
// is shown with its width and height exchanged (orientations 5 to 8).
function exifTurned(bytes, start, end) {
  if (start + 8 > end) return false;
  const little = bytes[start] === 0x49;
  const u16 = function (i) { return little ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]; };
  const ifd = start + (little ? u16(start + 4) + u16(start + 6) * 65536 : u16(start + 6) + u16(start + 4) * 65536);
  if (ifd + 2 > end) return false;
  const count = u16(ifd);
  for (let k = 0; k < count && ifd + 2 + k * 12 + 12 <= end; k++) {
    const entry = ifd + 2 + k * 12;
    if (u16(entry) === 0x0112) return u16(entry + 8) >= 5 && u16(entry + 8) <= 8;
  }
  return false;
}

// A copy of an image scaled to fit PREVIEW_SIDE, as a PNG; one made at a time, so a single
// full-size decode is in memory at once.
function scaledImage(blob, head) {
  const scale = PREVIEW_SIDE / Math.max(head.width, head.height);
  // The decoder turns the picture as its Exif block says before it scales it.
  const width = Math.max(1, Math.round((head.turned ? head.height : head.width) * scale));
  const height = Math.max(1, Math.round((head.turned ? head.width : head.height) * scale));
  const made = previewQueue.then(async function () {
    const bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: 'high' });
    try {
      const canvas = new OffscreenCanvas(width, height);
      canvas.getContext('2d').drawImage(bitmap, 0, 0);
      return await canvas.convertToBlob({ type: 'image/png' });
    } finally {
      bitmap.close();
    }
  });
  previewQueue = made.catch(function () {});
  return made;
}

// The object URL to draw a decrypted image from, or null when it is to be offered as a file:
// the bytes are not as many as declared, their header is not of the declared type, or the
// image is larger than the bounds.
async function inlineImage(file, bytes) {
  if (bytes.length !== Number(file.s) || bytes.length > INLINE_IMAGE_BYTES) return null;
  const declared = file.y.toLowerCase() === 'image/jpg' ? 'image/jpeg' : file.y.toLowerCase();
  const head = imageHeader(bytes);
  if (!head || 'image/' + head.type !== declared) return null;
  if (head.width > IMAGE_MAX_SIDE || head.height > IMAGE_MAX_SIDE || head.width * head.height > IMAGE_MAX_PIXELS) return null;
  const blob = new Blob([bytes], { type: declared });
  if (head.width <= PREVIEW_SIDE && head.height <= PREVIEW_SIDE) return URL.createObjectURL(blob);
  try {
    return URL.createObjectURL(await scaledImage(blob, head));
  } catch (error) {
    return null;
  }
}

// Resolves to the object URL of the image to draw, or to null for one offered as a file; the
// promise carries its answer as `url` once settled, so a later drawing needs no wait.
function loadImage(file) {
  if (imageCache.has(file.id)) return imageCache.get(file.id);
  const pending = fetchFile(file).then(function (bytes) {
    return inlineImage(file, bytes);
  });
  pending.then(function (url) { pending.url = url; }, function () {});
  imageCache.set(file.id, pending);
  return pending;
}

// A file name as shown and saved: without bidirectional controls or invisible format characters.
function fileName(file) {
  return String(file.n).replace(NAME_FORMAT_CHARS, '');
}

async function saveFile(file) {
  try {
    const bytes = await fetchFile(file);
    const where = await bridge.saveDownload(fileName(file), bytes);
    if (where) toast('Saved to ' + where);
  } catch (error) {
    toast(error && error.message === 'file-changed' ? 'That file was changed on the server and was not opened.' : explain(error), 'error');
  }
}

function fileChip(file, size) {
  return h('button', { class: 'file-chip', type: 'button', onclick: function () { saveFile(file); } }, icon('file'),
    h('span', { class: 'file-text' }, h('b', {}, h('bdi', { text: fileName(file) })), h('span', { text: formatBytes(size) + ' · encrypted' })),
    icon('download'));
}

function fileNode(channel, file) {
  const size = Number(file.s) || 0;
  if (typeof file.y === 'string' && INLINE_IMAGE.test(file.y) && size <= INLINE_IMAGE_BYTES) {
    const loading = loadImage(file);
    if (loading.url === null) return fileChip(file, size);
    const box = h('div', { class: 'msg-image' }, h('span', { class: 'msg-image-wait', text: 'Decrypting image…' }));
    loading.then(function (url) {
      if (url === null) {
        box.replaceWith(fileChip(file, size));
        return;
      }
      const stick = nearBottom(IMAGE_NEAR_BOTTOM_PX);
      const img = h('img', { src: url, alt: 'Click to save ' + fileName(file), title: 'Click to save ' + fileName(file), onclick: function () { saveFile(file); } });
      img.addEventListener('load', function () {
        if (stick) stickToBottom();
      });
      clear(box).appendChild(img);
    }, function () {
      clear(box).appendChild(document.createTextNode('Could not decrypt this image.'));
    });
    return box;
  }
  return fileChip(file, size);
}
