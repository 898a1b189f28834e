// What the benchmarks read of a program's processes, from /proc.
'use strict';

const fs = require('node:fs');

// The fields of a process's (or a thread's) stat file after its name, from the state on; null
// when it is gone.
function statFields(file) {
  try {
    const stat = fs.readFileSync(file, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// The parent of a process, or null when it is gone.
function parentOf(pid) {
  const fields = statFields(`/proc/${pid}/stat`);
  return fields ? Number(fields[1]) : null;
}

// The process and all its descendants.
function processTree(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const ppid = parentOf(entry);
    if (ppid !== null) parents.set(Number(entry), ppid);
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// The process's own children.
function childrenOf(pid) {
  return processTree(pid).filter((child) => parentOf(child) === pid);
}

// The readers below take a process (read with all its descendants) or a list of processes (read
// as given: a list taken once is cheap to sample often).
const listed = (which) => (Array.isArray(which) ? which : processTree(which));

// CPU seconds used so far (user and system; the kernel counts in 1/100 s).
const TICKS = 100;
const ticks = (file) => {
  const fields = statFields(file);
  return fields ? Number(fields[11]) + Number(fields[12]) : 0;
};

function cpuSeconds(which) {
  return listed(which).reduce((sum, pid) => sum + ticks(`/proc/${pid}/stat`), 0) / TICKS;
}

// CPU seconds of every thread of the processes, summed by thread name (a number at the end of
// the name dropped: "ThreadPoolForegroundWorker" for all its workers).
function threadCpuByName(which) {
  const names = {};
  for (const pid of listed(which)) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tasks) {
      let name;
      try { name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim().replace(/[-_.]?[0-9]+$/, ''); } catch { continue; }
      names[name] = (names[name] || 0) + ticks(`/proc/${pid}/task/${tid}/stat`) / TICKS;
    }
  }
  return names;
}

// CPU seconds of the threads whose name starts with `prefix` (llvmpipe's threads draw OpenGL in
// software: "llvmpipe-0" and on).
function threadCpuSeconds(which, prefix) {
  return Object.entries(threadCpuByName(which)).reduce((sum, [name, s]) => sum + (name.startsWith(prefix) ? s : 0), 0);
}

// Resident bytes, from the page counts of statm (cheap enough to sample every few milliseconds).
const PAGE = 4096;
function rssBytes(which) {
  let pages = 0;
  for (const pid of listed(which)) {
    try { pages += Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]); } catch { /* gone */ }
  }
  return pages * PAGE;
}

// What a process of the web engine is, from its command line: "browser" for the program itself,
// else the engine's --type (a zygote's own --type is "zygote"; a utility process adds its
// service, e.g. "utility network.mojom.NetworkService").
function processKind(pid) {
  let args;
  try {
    // The engine's processes may set their title, which joins the arguments with spaces.
    args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  } catch {
    return 'gone';
  }
  const flag = (name) => {
    const found = args.find((a) => a.startsWith(`--${name}=`));
    return found ? found.slice(name.length + 3) : '';
  };
  const type = flag('type');
  if (!type) return 'browser';
  const sub = flag('utility-sub-type');
  return sub ? `${type} ${sub}` : type;
}

// Resident and proportional set sizes of one process in KiB (0 when it is gone), with the
// proportional size split into anonymous, file-backed and shared memory.
function processMemory(pid) {
  const memory = { rssKiB: 0, pssKiB: 0, pssAnonKiB: 0, pssFileKiB: 0, pssShmemKiB: 0 };
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  } catch {
    return memory;
  }
  const field = (name) => {
    const match = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text);
    return match ? Number(match[1]) : 0;
  };
  memory.rssKiB = field('Rss');
  memory.pssKiB = field('Pss');
  memory.pssAnonKiB = field('Pss_Anon');
  memory.pssFileKiB = field('Pss_File');
  memory.pssShmemKiB = field('Pss_Shmem');
  return memory;
}

// The proportional set size in MiB.
function pssMiB(which) {
  return listed(which).reduce((sum, pid) => sum + processMemory(pid).pssKiB, 0) / 1024;
}

// The memory of a process tree: totals, and one entry per process with its kind. The anonymous
// part is the one that other programs on the machine do not change: the file-backed part of PSS
// shrinks when other processes map the same libraries.
function treeMemory(root) {
  const processes = processTree(root).map((pid) => ({ pid, kind: processKind(pid), ...processMemory(pid) }));
  const total = (key) => processes.reduce((sum, p) => sum + p[key], 0);
  return {
    processes,
    rssKiB: total('rssKiB'),
    pssKiB: total('pssKiB'),
    pssAnonKiB: total('pssAnonKiB'),
    footprintKiB: treeFootprintKiB(processes.map((p) => p.pid)),
  };
}

// The physical pages resident in any process of the tree, each counted once, in KiB: what the
// program holds whatever else runs on the machine (PSS shares a library's pages with every other
// program that maps it, so it falls when other programs of the same libraries run). Reading
// page frame numbers needs root; without them the answer is null.
function treeFootprintKiB(pids) {
  const frames = new Set();
  const buffer = Buffer.alloc(8 * 4096);
  for (const pid of pids) {
    let maps;
    let fd;
    try {
      maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      for (const line of maps.split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (!m) continue;
        const first = parseInt(m[1], 16) / 4096;
        const end = parseInt(m[2], 16) / 4096;
        for (let page = first; page < end; page += 4096) {
          const count = Math.min(4096, end - page);
          let read;
          try {
            read = fs.readSync(fd, buffer, 0, count * 8, page * 8);
          } catch {
            break;
          }
          for (let i = 0; i + 8 <= read; i += 8) {
            const high = buffer.readUInt32LE(i + 4);
            if (!(high & 0x80000000)) continue; // not present
            const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(i);
            if (frame === 0) return null; // frame numbers hidden: not root
            frames.add(frame);
          }
        }
      }
    } finally {
      fs.closeSync(fd);
    }
  }
  return frames.size * 4;
}

module.exports = { processTree, childrenOf, cpuSeconds, threadCpuSeconds, threadCpuByName, rssBytes, pssMiB, processKind, processMemory, treeMemory, treeFootprintKiB };
