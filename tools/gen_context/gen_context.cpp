// gen_context: writes the application context's C++ data from configuration/ and ui/ at build time.
//
//   gen_context <configuration dir> <repository dir> <output .cpp>
//
// Every file of the web-files folder becomes one Brotli stream in a perfect-hash table; the
// configuration is checked here, field by field, so that the generated builder cannot fail.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "context/asset_hash.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page scripts end with a block that hands their inner functions to the page tests. It sits
// between a "// test-only: begin" line and a "// test-only: end" line, and the program's embedded
// copy leaves it out, so nothing the program loads can reach the scripts' insides.
std::string without_test_only(const std::string& text, const std::string& name) {
  static constexpr std::string_view kBegin = "// test-only: begin", kEnd = "// test-only: end";
  std::string out;
  bool skipping = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find('\n', at);
    const std::size_t next = stop == std::string::npos ? text.size() : stop + 1;
    const std::string_view line(text.data() + at, next - at);
    const std::size_t first = line.find_first_not_of(" \t");
    const std::string_view trimmed = first == std::string_view::npos ? std::string_view() : line.substr(first);
    if (trimmed.starts_with(kBegin)) {
      if (skipping) fail(name + ": a test-only block inside another");
      skipping = true;
    } else if (trimmed.starts_with(kEnd)) {
      if (!skipping) fail(name + ": a test-only end without its beginning");
      skipping = false;
    } else if (!skipping) {
      out.append(line);
    }
    at = next;
  }
  if (skipping) fail(name + ": a test-only block without its end");
  return out;
}

json read_json(const fs::path& path) {
  try {
    return json::parse(read_file(path));
  } catch (const json::exception& e) {
    fail(path.string() + ": " + e.what());
  }
}

// Strict base64 with padding; none for anything else.
std::optional<std::string> unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '/' && !(c == '=' && i + 2 >= text.size())) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0)
    return std::nullopt;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// The updater key: base64 of a minisign public-key file, a comment line naming the key id in
// 16 hexadecimal digits and a line holding "Ed", the 8-byte key id and the 32-byte key.
void check_pubkey(const std::string& pubkey) {
  auto bad = [](const std::string& why) { fail("app.json.updater.pubkey: " + why); };
  if (pubkey.size() != 152) bad("expected 152 base64 characters");
  const auto file = unbase64(pubkey);
  if (!file) bad("not base64");
  const std::string prefix = "untrusted comment: minisign public key ";
  const std::size_t newline = file->find('\n');
  if (file->rfind(prefix, 0) != 0 || newline != prefix.size() + 16) bad("no minisign comment line with a key id");
  std::string line = file->substr(newline + 1);
  if (line.empty() || line.back() != '\n') bad("expected two lines");
  line.pop_back();
  const auto key = unbase64(line);
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") bad("the key line is not an Ed25519 public key");
  std::string id;
  for (int i = 9; i >= 2; --i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>((*key)[static_cast<std::size_t>(i)]));
    id += buf;
  }
  if (file->substr(prefix.size(), 16) != id) bad("the comment's key id differs from the key's");
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "'sha256-" + base64 of the SHA-256 of `text` + "'": a script source of a content security policy.
std::string script_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  return "'sha256-" + base64(std::string(reinterpret_cast<char*>(digest), len)) + "'";
}

std::string brotli(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string mime_for(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"}, {".svg", "image/svg+xml"}};
  const auto it = types.find(path.extension().string());
  if (it == types.end()) fail(path.string() + ": no MIME type known for this kind of file");
  return it->second;
}

// A C++ string literal; octal escapes cannot run into the following character.
std::string literal(std::string_view s) {
  std::string out = "std::string_view{\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(s.size()) + "}";
  return out;
}

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::ostringstream out;
  out << "alignas(4) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
  return out.str();
}

// Typed access to the configuration: every miss or wrong type names the field and stops the build.
struct Reader {
  const json& j;
  std::string where;

  const json& at(const std::string& key) const {
    if (!j.is_object() || !j.contains(key)) fail(where + ": missing \"" + key + "\"");
    return j.at(key);
  }
  std::string text(const std::string& key) const {
    const json& v = at(key);
    if (!v.is_string()) fail(where + "." + key + ": expected a text");
    return v.get<std::string>();
  }
  bool flag(const std::string& key) const {
    const json& v = at(key);
    if (!v.is_boolean()) fail(where + "." + key + ": expected true or false");
    return v.get<bool>();
  }
  int number(const std::string& key) const {
    const json& v = at(key);
    if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 100000)
      fail(where + "." + key + ": expected a whole number of pixels");
    return v.get<int>();
  }
  std::string optional_number(const std::string& key) const {
    if (at(key).is_null()) return "std::nullopt";
    return std::to_string(number(key));
  }
  std::vector<std::string> texts(const std::string& key) const {
    const json& v = at(key);
    if (!v.is_array()) fail(where + "." + key + ": expected a list of texts");
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) fail(where + "." + key + ": expected a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  Reader sub(const std::string& key) const {
    if (!at(key).is_object()) fail(where + "." + key + ": expected an object");
    return Reader{at(key), where + "." + key};
  }
};

class Writer {
 public:
  // A constant list of texts; answers the expression that names it as a span.
  std::string list(const std::vector<std::string>& items) {
    const std::string name = "kList" + std::to_string(count_++);
    out_ << "constexpr std::array<std::string_view, " << items.size() << "> " << name << "{";
    for (const auto& s : items) out_ << literal(s) << ", ";
    out_ << "};\n";
    return "std::span<const std::string_view>(" + name + ")";
  }
  std::ostringstream& out() { return out_; }

 private:
  std::ostringstream out_;
  int count_ = 0;
};

// A script of the policy's lists: {"text": ...} or {"file": path inside the configuration folder}.
std::string script_source(const json& entry, const fs::path& config_dir) {
  if (entry.is_object() && entry.contains("text") && entry.at("text").is_string()) return entry.at("text").get<std::string>();
  if (entry.is_object() && entry.contains("file") && entry.at("file").is_string()) {
    const fs::path file = fs::weakly_canonical(config_dir / entry.at("file").get<std::string>());
    const fs::path base = fs::weakly_canonical(config_dir);
    if (std::mismatch(base.begin(), base.end(), file.begin(), file.end()).first != base.end())
      fail("script file outside the configuration folder: " + file.string());
    return read_file(file);
  }
  fail("a script entry must be {\"text\": ...} or {\"file\": ...}");
}

// Whether the policy has a script-src directive, which the script hashes are added to.
bool has_script_src(const std::string& policy) {
  std::istringstream in(policy);
  std::string directive;
  while (std::getline(in, directive, ';')) {
    std::istringstream words(directive);
    std::string name;
    if (words >> name && name == "script-src") return true;
  }
  return false;
}

struct File {
  std::string key, mime, raw, compressed;
};

struct Layout {
  std::uint32_t seed = 0;
  std::uint32_t slots = 0;
};

// A seed under which every key lands in a slot of its own: one slot per key when such a seed is
// found quickly (it is for a handful of keys), else a table of twice as many slots, and so on.
Layout find_layout(const std::vector<File>& files) {
  const auto n = static_cast<std::uint32_t>(files.size());
  for (std::uint32_t slots = n; slots <= 64 * n; slots *= 2) {
    for (std::uint32_t seed = 0; seed < 100'000; ++seed) {
      std::vector<bool> used(slots, false);
      bool ok = true;
      for (const auto& f : files) {
        const std::uint32_t slot = lumra::context::asset_hash(seed, f.key) % slots;
        if (used[slot]) {
          ok = false;
          break;
        }
        used[slot] = true;
      }
      if (ok) return Layout{seed, slots};
    }
  }
  fail("no perfect-hash seed found");
}

void generate(const fs::path& config_dir, const fs::path& repo_dir, const fs::path& output, bool keep_test_only,
              const std::vector<fs::path>& built_files) {
  const json app = read_json(config_dir / "app.json");
  const json permissions = read_json(config_dir / "permissions.json");
  const Reader r{app, "app.json"};
  Writer w;
  auto& o = w.out();

  // Identity.
  const std::string product = r.text("product");
  const std::string version = r.text("version");
  if (!lumra::base::parse_semver(version)) fail("app.json.version: not a semantic version: " + version);
  const std::string identifier = r.text("identifier");
  if (identifier.find('.') == std::string::npos || identifier.find('/') != std::string::npos)
    fail("app.json.identifier: expected a reverse-domain name");

  // Embedded files: every visible regular file of the web-files folder, and the files the build
  // made from sources in its subfolders (the page's app.js).
  const fs::path files_dir = config_dir / r.text("files");
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(files_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.empty() && name[0] != '.') sources.push_back(entry.path());
  }
  sources.insert(sources.end(), built_files.begin(), built_files.end());
  std::vector<File> files;
  for (const auto& source : sources) {
    const std::string name = source.filename().string();
    File f;
    f.key = "/" + name;
    if (std::any_of(files.begin(), files.end(), [&](const File& other) { return other.key == f.key; }))
      fail(source.string() + ": a web file of that name is already embedded");
    f.mime = mime_for(source);
    f.raw = read_file(source);
    if (f.mime == "text/javascript" && !keep_test_only) f.raw = without_test_only(f.raw, name);
    f.compressed = brotli(f.raw, f.mime.rfind("text/", 0) == 0 || f.mime == "image/svg+xml");
    files.push_back(std::move(f));
  }
  if (files.empty()) fail(files_dir.string() + ": no web files");
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  std::set<std::string> file_hashes;
  for (const auto& f : files) file_hashes.insert(script_hash(f.raw));

  // Window.
  const Reader win = r.sub("window");
  const std::string page = "/" + win.text("url");
  if (std::none_of(files.begin(), files.end(), [&](const File& f) { return f.key == page; }))
    fail("app.json.window.url: not one of the web files: " + page);
  const Reader lights = win.sub("trafficLightPosition");
  std::string theme = "std::nullopt";
  if (!win.at("theme").is_null()) theme = literal(win.text("theme"));
  std::ostringstream window;
  window << std::boolalpha;
  window << "{.label = " << literal(win.text("label")) << ", .url = " << literal(win.text("url"))
         << ", .title = " << literal(win.text("title")) << ",\n   .width = " << win.number("width")
         << ", .height = " << win.number("height") << ", .min_width = " << win.number("minWidth")
         << ", .min_height = " << win.number("minHeight") << ",\n   .max_width = " << win.optional_number("maxWidth")
         << ", .max_height = " << win.optional_number("maxHeight") << ", .x = " << win.optional_number("x")
         << ", .y = " << win.optional_number("y") << ",\n   .center = " << win.flag("center")
         << ", .visible = " << win.flag("visible") << ", .focus = " << win.flag("focus")
         << ", .resizable = " << win.flag("resizable") << ", .maximizable = " << win.flag("maximizable")
         << ", .minimizable = " << win.flag("minimizable") << ", .closable = " << win.flag("closable")
         << ", .decorations = " << win.flag("decorations") << ", .shadow = " << win.flag("shadow")
         << ",\n   .fullscreen = " << win.flag("fullscreen") << ", .maximized = " << win.flag("maximized")
         << ", .transparent = " << win.flag("transparent") << ", .always_on_top = " << win.flag("alwaysOnTop")
         << ", .always_on_bottom = " << win.flag("alwaysOnBottom")
         << ", .visible_on_all_workspaces = " << win.flag("visibleOnAllWorkspaces")
         << ", .content_protected = " << win.flag("contentProtected") << ", .skip_taskbar = " << win.flag("skipTaskbar")
         << ", .drag_drop_enabled = " << win.flag("dragDropEnabled") << ",\n   .theme = " << theme
         << ", .title_bar_style = " << literal(win.text("titleBarStyle")) << ", .traffic_light_x = " << lights.number("x")
         << ", .traffic_light_y = " << lights.number("y") << ", .hidden_title = " << win.flag("hiddenTitle") << "}";
  if (win.number("minWidth") > win.number("width") || win.number("minHeight") > win.number("height"))
    fail("app.json.window: the minimum size exceeds the size");

  // Security: the policy, the script hashes and the capabilities.
  const Reader sec = r.sub("security");
  const std::string csp = sec.text("csp");
  if (!has_script_src(csp)) fail("app.json.security.csp: no script-src directive to add the script hashes to");
  const Reader global = sec.sub("globalScripts");
  const json& scripts = global.at("scripts");
  if (!scripts.is_array() || scripts.size() != 4) fail("app.json.security.globalScripts.scripts: expected four scripts");
  std::vector<std::string> global_hashes;
  for (const auto& s : scripts) {
    global_hashes.push_back(script_hash(script_source(s, config_dir)));
    if (file_hashes.count(global_hashes.back())) fail("a global script hash equals the hash of a web file");
  }
  const json& page_scripts = sec.at("pageScripts");
  if (!page_scripts.is_object()) fail("app.json.security.pageScripts: expected an object");
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  for (const auto& [key, list] : page_scripts.items()) {
    const std::string page_key = key;  // clang 14 cannot capture a structured binding
    if (std::none_of(files.begin(), files.end(), [&](const File& f) { return f.key == page_key; }))
      fail("app.json.security.pageScripts: not a web file: " + key);
    if (!list.is_array()) fail("app.json.security.pageScripts." + key + ": expected a list");
    std::vector<std::string> hashes;
    for (const auto& s : list) hashes.push_back(script_hash(script_source(s, config_dir)));
    page_hashes.emplace_back(key, std::move(hashes));
  }
  const std::string local_origin = sec.text("localOrigin");

  // Permissions and the capabilities that grant them.
  std::map<std::string, std::string> permission_exprs;
  std::vector<std::string> app_permission_exprs;
  std::set<std::string> window_labels = {win.text("label")};
  const json& perms = Reader{permissions, "permissions.json"}.at("permissions");
  if (!perms.is_array() || perms.empty()) fail("permissions.json.permissions: expected a list");
  for (const auto& p : perms) {
    const Reader pr{p, "permissions.json.permissions[]"};
    const auto allow = pr.texts("allow");
    if (std::set<std::string>(allow.begin(), allow.end()).size() != allow.size())
      fail("permissions.json: a command is listed twice in " + pr.text("identifier"));
    const std::string expr = "PermissionData{" + literal(pr.text("identifier")) + ", " + w.list(allow) + ", " +
                             w.list(pr.texts("deny")) + ", {}}";
    permission_exprs[pr.text("identifier")] = expr;
    app_permission_exprs.push_back(expr);
  }
  const Reader sd = Reader{permissions, "permissions.json"}.sub("shellDefault");
  const std::string shell_default = "PermissionData{" + literal(sd.text("identifier")) + ", " + w.list(sd.texts("allow")) +
                                    ", {}, " + w.list(sd.texts("modules")) + "}";
  permission_exprs[sd.text("identifier")] = shell_default;

  std::vector<std::string> capability_exprs;
  for (const auto& name : sec.texts("capabilities")) {
    const json cap = read_json(config_dir / ("capability-" + name + ".json"));
    const Reader cr{cap, "capability-" + name + ".json"};
    if (cr.text("identifier") != name) fail(cr.where + ": identifier differs from the file name");
    for (const auto& label : cr.texts("windows"))
      if (!window_labels.count(label)) fail(cr.where + ": no window labelled " + label);
    for (const auto& perm : cr.texts("permissions"))
      if (!permission_exprs.count(perm)) fail(cr.where + ": unknown permission " + perm);
    capability_exprs.push_back("CapabilityData{" + literal(name) + ", " + w.list(cr.texts("windows")) + ", " +
                               (cr.flag("local") ? "true" : "false") + ", " + w.list(cr.texts("permissions")) + "}");
  }

  // Icons: the list as data; the 32-pixel file, when it exists, as the default window icon.
  const auto icons = r.texts("icons");
  std::string icon_bytes;
  for (const auto& icon : icons) {
    if (icon.find("32x32") == std::string::npos) continue;
    for (const fs::path& candidate : {config_dir / icon, repo_dir / icon})
      if (fs::is_regular_file(candidate)) {
        icon_bytes = read_file(candidate);
        break;
      }
  }

  // Updater.
  const Reader upd = r.sub("updater");
  const std::string pubkey = upd.text("pubkey");
  check_pubkey(pubkey);
  const bool require_signed = upd.flag("requireSignedVersion");

  // Package.
  const Reader pkg = r.sub("package");

  // Output.
  std::ostringstream file;
  file << "// Generated by gen_context from configuration/ and ui/. Do not edit.\n"
       << "#include <array>\n#include <cstdint>\n#include <optional>\n#include <span>\n#include <string_view>\n\n"
       << "#include \"context/config_data.hpp\"\n\n"
       << "namespace lumra::context::generated {\nnamespace {\n\n";
  const Layout layout = find_layout(files);
  const std::uint32_t seed = layout.seed;
  const std::uint32_t n = layout.slots;
  std::vector<const File*> slots(n, nullptr);
  for (const auto& f : files) slots[lumra::context::asset_hash(seed, f.key) % n] = &f;
  for (std::uint32_t i = 0; i < n; ++i)
    if (slots[i] != nullptr) file << byte_array("kFile" + std::to_string(i), slots[i]->compressed);
  file << "constexpr std::array<AssetEntry, " << n << "> kTable{{\n";
  for (std::uint32_t i = 0; i < n; ++i) {
    if (slots[i] == nullptr) {
      file << "  {},  // free slot: its empty key matches no lookup\n";
      continue;
    }
    file << "  {" << literal(slots[i]->key) << ", " << literal(slots[i]->mime) << ", std::span<const std::uint8_t>(kFile"
         << i << "), " << slots[i]->raw.size() << "},\n";
  }
  file << "}};\n";
  file << byte_array("kIcon", icon_bytes);
  std::vector<std::string> page_hash_exprs;
  for (const auto& [key, hashes] : page_hashes)
    page_hash_exprs.push_back("PageHashesData{" + literal(key) + ", " + w.list(hashes) + "}");
  const std::string icon_list = w.list(icons);
  const std::string authors = w.list(pkg.texts("authors"));
  file << o.str();
  auto array_of = [&](const std::string& type, const std::string& name, const std::vector<std::string>& items) {
    file << "constexpr std::array<" << type << ", " << items.size() << "> " << name << "{{";
    for (const auto& e : items) file << "\n  " << e << ",";
    file << "\n}};\n";
  };
  array_of("CapabilityData", "kCapabilities", capability_exprs);
  array_of("PermissionData", "kAppPermissions", app_permission_exprs);
  array_of("PageHashesData", "kPageHashArray", page_hash_exprs);
  file << "\n}  // namespace\n\n";
  file << "constinit const std::span<const AssetEntry> kSlots(kTable);\n";
  file << "constinit const std::uint32_t kSeed = " << seed << "u;\n";
  file << "constinit const std::array<std::string_view, 4> kGlobalScriptHashes{";
  for (const auto& h : global_hashes) file << literal(h) << ", ";
  file << "};\n";
  file << "constinit const std::span<const PageHashesData> kPageHashes(kPageHashArray);\n\n";
  file << "constinit const ConfigData kConfig{\n"
       << "  .product = " << literal(product) << ",\n  .version = " << literal(version)
       << ",\n  .identifier = " << literal(identifier) << ",\n  .window = " << window.str()
       << ",\n  .csp = " << literal(csp) << ",\n  .local_origin = " << literal(local_origin)
       << ",\n  .capabilities = std::span<const CapabilityData>(kCapabilities),\n  .files = " << literal(r.text("files"))
       << ",\n  .icons = " << icon_list << ",\n  .pubkey = " << literal(pubkey)
       << ",\n  .require_signed_version = " << (require_signed ? "true" : "false")
       << ",\n  .package_name = " << literal(pkg.text("name")) << ",\n  .description = " << literal(pkg.text("description"))
       << ",\n  .authors = " << authors << ",\n  .app_permissions = std::span<const PermissionData>(kAppPermissions)"
       << ",\n  .shell_default = " << shell_default
       << ",\n  .default_icon = std::span<const std::uint8_t>(kIcon, " << icon_bytes.size() << "),\n};\n\n"
       << "}  // namespace lumra::context::generated\n";

  // Written whole under a temporary name, so a failed run leaves no half-written source behind.
  const std::string text = file.str();
  fs::create_directories(output.parent_path());
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + temp.string());
  }
  fs::rename(temp, output);
}

}  // namespace

int main(int argc, char** argv) {
  // --keep-test-only: a benchmark build, whose page keeps the test-only blocks so that a
  // benchmark can drive the program's page from the inside.
  // --built <file>: a web file the build made (repeatable), embedded beside the folder's files.
  bool keep = false;
  std::vector<fs::path> built;
  bool usage = argc < 4;
  for (int i = 4; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--keep-test-only") {
      keep = true;
    } else if (arg == "--built" && i + 1 < argc) {
      built.emplace_back(argv[++i]);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::cerr << "usage: gen_context <configuration dir> <repository dir> <output .cpp> [--keep-test-only]"
                 " [--built <file>]...\n";
    return 2;
  }
  try {
    generate(argv[1], argv[2], argv[3], keep, built);
  } catch (const std::exception& e) {
    std::cerr << "gen_context: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
