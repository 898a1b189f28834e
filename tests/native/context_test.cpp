// The generated application context: configuration, command permissions and the embedded files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::context::AppContext;
using lumra::context::build_app_context;
using lumra::context::page_assets;

// Root of the source tree, set by a macro at build time. The tests read configuration, icons, page
// files and tools below it, so they need the source tree at hand when they run, not only the test
// binary.
const fs::path kSource = LUMRA_SOURCE_DIR;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up only as a failed comparison or a parse error in
// the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Answers the decoded bytes, or an empty string for text that is not whole base64. The updater key
// shows the arithmetic: 152 characters make 114 bytes, and its one '=' takes the last away again,
// leaving 113.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // This has to come before the resize, where a negative count cast to size_t would ask for an
  // enormous string. The length is checked as well because EVP_DecodeBlock skips white space
  // around the text and would accept 56 characters with a newline after them.
  if (n < 0 || text.size() % 4 != 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

std::string base64_encode(const std::string& bytes) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock writes a NUL
  // after them, which is what the extra byte is for. 113 bytes need 4 * 38 + 1 = 153; the resize
  // to the returned count then drops the NUL and leaves 152.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

// Answers a script's hash in the form a Content-Security-Policy source list takes, quotes
// included. It is computed from the text here, independently of the generated table, so the two
// can be compared.
std::string fresh_script_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32-byte digest encodes to 44 characters and a NUL, which fits in 64; the resize keeps the
  // 44. With the 8 characters before and the closing quote the result is 53 long.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return "'sha256-" + b64 + "'";
}

// Built on the first call and then shared by the tests, which can only read it. A test that needs
// other assets builds its own context, as UsesTheTableItIsHandedAndItsHashes does.
const AppContext& context() {
  static const AppContext ctx = build_app_context(page_assets());
  return ctx;
}

// The order counts: the permission's allow list is compared with this as a whole vector, and the
// grants are compared index by index. A new command has to stand at the same place here as in the
// permission.
const std::vector<std::string> kCommands = {
    "config",        "api",           "upload",
    "download",      "link_start",    "link_finish",
    "sign_out",      "device_secret", "socket_connect",
    "socket_send",   "notify",        "notification_permission",
    "notification_request", "notification_settings", "set_badge",
    "attention",     "set_theme",     "open_external",
    "save_download", "show_window",   "check_for_updates",
    "link_preview",
};

// The page files that the per-file tests loop over. A file added to the page belongs here and in
// the MIME map of EveryFileIsFoundAndDecodesToTheFileOnDisk, where a name without an entry makes
// `at` throw.
const std::vector<std::string> kFiles = {"index.html", "app.css",  "bridge.js", "crypto.js",
                                         "call.js",    "app.js",   "logo.svg",  "mark.svg"};

TEST(AppContext, IdentityAndPackageInformation) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.product_name, "Lumra Chat");
  EXPECT_EQ(ctx.version_text, "0.17.0-build.23");
  EXPECT_EQ(ctx.identifier, "example.lumra.chat");
  EXPECT_EQ(ctx.package_name(), "Lumra Chat");
  EXPECT_EQ(ctx.package.version_text, "0.17.0-build.23");
  const auto& v = ctx.package_version();
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 17u);
  EXPECT_EQ(v.patch, 0u);
  // In semantic versioning what follows '-' is the pre-release, split at its dots, and only what
  // follows '+' is build metadata. So "build.23" gives the two identifiers "build" and "23", and
  // `v.build` stays empty despite the word.
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"build", "23"}));
  EXPECT_TRUE(v.build.empty());
  EXPECT_EQ(v.text(), "0.17.0-build.23");
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_EQ(ctx.package.description, "Lumra Chat: end-to-end encrypted chat and calls.");
  EXPECT_EQ(ctx.package.package_name, "lumra-chat");
  EXPECT_EQ(ctx.frontend_dist, "../ui");
  EXPECT_EQ(ctx.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, DefaultWindowIconIsThe32PixelPng) {
  const fs::path icon = kSource / "icons" / "32x32.png";
  // The icon may be absent from the source tree. The context must then carry an empty icon, and
  // there is nothing further to compare.
  if (!fs::exists(icon)) {
    EXPECT_TRUE(context().default_window_icon.empty());
    return;
  }
  const std::string on_disk = read_file(icon);
  const auto& bytes = context().default_window_icon;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), on_disk);
  // The comparison above would hold for a file of any kind; these eight bytes are the signature
  // that every PNG begins with.
  EXPECT_EQ(on_disk.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(AppContext, MainWindowRecord) {
  const auto& w = context().main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Lumra Chat");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.theme);
  EXPECT_FALSE(w.center);
  // The shell's defaults: shown, focused, resizable, with every window button and a frame.
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations &&
              w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar);
  EXPECT_EQ(w.title_bar_style, "overlay");
  EXPECT_EQ(w.traffic_light_x, 18);
  EXPECT_EQ(w.traffic_light_y, 22);
  EXPECT_TRUE(w.hidden_title);
}

TEST(AppContext, ContentSecurityPolicyCarriesTheScriptHashes) {
  const AppContext& ctx = context();
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: "
      "mediastream:; connect-src 'self' ipc: http://ipc.localhost";
  // `csp_policy` is the configured policy without hashes, while `csp` is the one with the hashes
  // put in. Both are compared as whole strings, so a change to the configured policy has to be
  // repeated here, in the length below and in the other expected texts.
  EXPECT_EQ(ctx.csp_policy, policy);
  EXPECT_EQ(ctx.csp_policy.size(), 166u);
  const auto& h = ctx.assets.global_script_hashes;
  // The hashes go at the end of the script-src list, in table order, and no other directive
  // changes. Each adds 53 characters and a space, so 166 grows by 4 * 54 to 382.
  const std::string expected = "default-src 'self'; script-src 'self' " + std::string(h[0]) + " " + std::string(h[1]) +
                               " " + std::string(h[2]) + " " + std::string(h[3]) +
                               "; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
                               "connect-src 'self' ipc: http://ipc.localhost";
  EXPECT_EQ(ctx.csp, expected);
  // No page has inline scripts of its own, so every page is served the same policy.
  for (const auto& file : kFiles) EXPECT_EQ(ctx.csp_for("/" + file), expected) << file;
  // Nothing inline or remote is admitted: no 'unsafe-inline', no 'unsafe-eval', no wildcard source.
  std::istringstream words(ctx.csp);
  std::string word;
  while (words >> word) {
    if (word.back() == ';') word.pop_back();
    for (const char* loose : {"'unsafe-inline'", "'unsafe-eval'", "*", "http:", "https:"}) EXPECT_NE(word, loose);
  }
}

TEST(AppContext, ScriptHashesAreFreshSha256OfTheConfiguredScripts) {
  const auto app = nlohmann::json::parse(read_file(kSource / "configuration" / "app.json"));
  const auto& scripts = app.at("security").at("globalScripts").at("scripts");
  // The loop below indexes both lists up to 3, so the test must stop here if the configuration
  // holds another number of scripts.
  ASSERT_EQ(scripts.size(), 4u);
  const auto assets = page_assets();
  std::set<std::string> file_hashes;
  for (const auto& file : kFiles) file_hashes.insert(fresh_script_hash(read_file(kSource / "ui" / file)));
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& entry = scripts[i];
    // A configured script is either written inline as "text" or named as a "file" relative to the
    // configuration folder. The hash covers the exact bytes, so even a changed line ending in such
    // a file gives another hash.
    const std::string source = entry.contains("text") ? entry.at("text").get<std::string>()
                                                      : read_file(kSource / "configuration" / entry.at("file").get<std::string>());
    const std::string_view hash = assets.global_script_hashes[i];
    EXPECT_EQ(hash, fresh_script_hash(source)) << i;
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_EQ(hash.substr(0, 8), "'sha256-");
    EXPECT_EQ(hash.back(), '\'');
    // The 44 characters between the prefix and the closing quote decode to 33 bytes less one for
    // the padding, which is the length of a SHA-256 digest.
    EXPECT_EQ(base64_decode(std::string(hash.substr(8, 44))).size(), 32u);
    EXPECT_FALSE(file_hashes.count(std::string(hash))) << "a global hash admits an embedded file";
  }
  // Only index.html has an entry, and it is empty. That is why the policy test can expect the same
  // text for every page.
  ASSERT_EQ(assets.page_script_hashes.size(), 1u);
  EXPECT_EQ(assets.page_script_hashes[0].first, "/index.html");
  EXPECT_TRUE(assets.page_script_hashes[0].second.empty());
}

// Hands the builder a table with made-up hashes and no files. The results must come from that
// table alone: were the program's own assets used instead, /index.html would be found and the real
// hashes would appear in the policy.
TEST(AppContext, UsesTheTableItIsHandedAndItsHashes) {
  lumra::context::PageAssets other;  // no files
  other.global_script_hashes = {"'sha256-a'", "'sha256-b'", "'sha256-c'", "'sha256-d'"};
  // A page's own hashes follow the global ones. `csp` includes those of /index.html, the page of
  // the main window, while `csp_for` another file leaves them out.
  other.page_script_hashes = {{"/index.html", {"'sha256-page'"}}};
  const AppContext ctx = build_app_context(other);
  EXPECT_FALSE(ctx.asset("/index.html").has_value());
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c' 'sha256-d' 'sha256-page'; style-src "
            "'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; connect-src 'self' ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(ctx.csp_for("/app.js").find("'sha256-page'"), std::string::npos);
}

TEST(AppContext, PermissionListsExactlyTheTwentyTwoCommands) {
  const AppContext& ctx = context();
  ASSERT_EQ(ctx.app_permissions.size(), 1u);
  const auto& perm = ctx.app_permissions[0];
  EXPECT_EQ(perm.identifier, "allow-lumra-chat-commands");
  EXPECT_EQ(perm.allow, kCommands);
  EXPECT_TRUE(perm.deny.empty());

  ASSERT_EQ(ctx.capabilities.size(), 1u);
  const auto& cap = ctx.capabilities[0];
  EXPECT_EQ(cap.identifier, "default");
  EXPECT_EQ(cap.windows, (std::vector<std::string>{"main"}));
  EXPECT_TRUE(cap.local);
  // The capability refers to permissions by identifier: the first is the application's own,
  // checked above, and the second is the shell's, checked below.
  EXPECT_EQ(cap.permissions, (std::vector<std::string>{"allow-lumra-chat-commands", "shell:default"}));

  ASSERT_EQ(ctx.shell_permissions.size(), 1u);
  EXPECT_EQ(ctx.shell_permissions[0].modules, (std::vector<std::string>{"path", "event", "window", "webview", "app",
                                                                         "image", "resources", "menu", "tray"}));
  EXPECT_TRUE(ctx.shell_permissions[0].allow.empty());

  // One grant for each command, for the window "main". The shell permission has an empty allow
  // list and so adds none; the equal sizes prove that, and they also keep the indexing below in
  // range.
  ASSERT_EQ(ctx.grants.size(), kCommands.size());
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    EXPECT_EQ(ctx.grants[i].command, kCommands[i]);
    EXPECT_EQ(ctx.grants[i].window, "main");
    EXPECT_TRUE(ctx.grants[i].local);
  }
}

TEST(AppContext, CommandAllowedOnlyForWindowMainAndExactNames) {
  const AppContext& ctx = context();
  for (const auto& command : kCommands) {
    EXPECT_TRUE(ctx.command_allowed("main", command)) << command;
    EXPECT_FALSE(ctx.command_allowed("signin-1", command)) << command;
    EXPECT_FALSE(ctx.command_allowed("Main", command)) << command;
    EXPECT_FALSE(ctx.command_allowed("", command)) << command;
  }
  // Names close to real ones: another case, a space at either end, a letter more, or only the
  // beginning, as "link" is of "link_start". A lookup by prefix, or one that trims or folds case,
  // would let some of them through.
  for (const char* name : {"Config", "config ", " config", "", "configs", "link", "plugin:updater|check",
                           "notification", "updater", "open", "eval"}) {
    EXPECT_FALSE(ctx.command_allowed("main", name)) << "'" << name << "'";
  }
}

TEST(AppContext, LocalPagesAreTheProgramsOwnOrigin) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.local_origin, "lumra://app");
  struct Case {
    const char* url;
    bool local;
  };
  for (const Case& c : std::vector<Case>{
           {"lumra://app/index.html", true},
           {"lumra://app/", true},
           {"lumra://app/index.html?x#y", true},
           {"lumra://app", false},
           {"lumra://apps/index.html", false},
           {"lumra://app.example/index.html", false},
           {"lumra://app@evil.example/index.html", false},
           {"lumra://app:8080/index.html", false},
           {"https://app.lumra.example/index.html", false},
           {"http://ipc.localhost/", false},
           {"file:///index.html", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(ctx.is_local_page(c.url), c.local) << c.url;
  }
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const auto& updater = context().updater;
  EXPECT_TRUE(updater.require_signed_version);
  // The encoded key file has 113 bytes: 39 of comment prefix, 16 of key id, a newline, 56 of
  // base64 and a last newline. In base64 that is 38 groups of four, or 152 characters.
  ASSERT_EQ(updater.pubkey.size(), 152u);
  const std::string file = base64_decode(updater.pubkey);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(file.substr(0, prefix.size()), prefix);
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id = file.substr(prefix.size(), newline - prefix.size());
  ASSERT_EQ(key_id.size(), 16u);
  std::string line = file.substr(newline + 1);
  ASSERT_EQ(line.back(), '\n');
  // The newline must go before decoding, because base64_decode answers an empty string for a
  // length that is not a multiple of four.
  line.pop_back();
  ASSERT_EQ(line.size(), 56u);
  const std::string key = base64_decode(line);
  // The 42 bytes are the two letters "Ed", the 8-byte key id at indexes 2 to 9, and the 32-byte
  // public key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment shows the 8-byte key id as a little-endian number in upper-case hex.
  std::string hex;
  for (int i = 9; i >= 2; --i) {
    char buf[3];
    // Without the cast a byte from 0x80 up could be a negative char and widen to FFFFFF.., of
    // which the three-byte buffer keeps only "FF". Going from index 9 down to 2 turns the id bytes
    // 01 02 .. 08 into "0807060504030201".
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    hex += buf;
  }
  EXPECT_EQ(hex, key_id);
}

// A script as the program embeds it: without the lines from "// test-only: begin" to
// "// test-only: end".
std::string embedded_form(std::string text) {
  for (;;) {
    const std::size_t begin = text.find("// test-only: begin");
    if (begin == std::string::npos) return text;
    // The end is looked for only after the beginning found above, so each round removes one whole
    // block. A block without an end is left in the text; the generator refuses such a script
    // outright.
    const std::size_t end = text.find("// test-only: end", begin);
    if (end == std::string::npos) return text;
    const std::size_t from = text.rfind('\n', begin) + 1;  // npos + 1 is 0
    // Whole lines go, the indentation before the marker included. In "one();\n  // test-only:
    // begin ..." the cut starts at index 7, just after the first newline, and runs through the
    // newline of the end marker's line, or to the end of the text if that line has none.
    const std::size_t to = text.find('\n', end);
    text.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
  }
}

// A page file as its sources give it: app.js assembled from ui/app/ by the page's assembler (run
// here, not taken from the build), the others as ui/ holds them.
std::string page_source(const std::string& name) {
  if (name != "app.js") return read_file(kSource / "ui" / name);
  // The assembler runs once per test process, on the first request for app.js, and the result is
  // kept. It needs Node at the path the build gave.
  static const std::string assembled = [] {
    const fs::path out = fs::path(testing::TempDir()) / "context-test-app.js";
    const std::string command = std::string("'") + LUMRA_NODE_PROGRAM + "' '" +
                                (kSource / "tools" / "page" / "assemble.js").string() + "' '" +
                                (kSource / "ui" / "app").string() + "' '" + out.string() + "'";
    // An EXPECT and not an ASSERT, since the fatal form returns without a value and this lambda
    // has to return a string.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(out);
  }();
  return assembled;
}

TEST(PageAssets, TheProgramsScriptsHoldNoTestHook) {
  const AppContext& ctx = context();
  for (const std::string file : {"app.js", "crypto.js", "call.js", "bridge.js"}) {
    SCOPED_TRACE(file);
    const auto asset = ctx.asset("/" + file);
    ASSERT_TRUE(asset.has_value());
    // This is the common ending of the hook names looked for on disk below, so one search covers
    // them all.
    EXPECT_EQ(asset->bytes.find("InternalsHook"), std::string::npos);
    EXPECT_EQ(asset->bytes.find("// test-only: begin"), std::string::npos);
  }
  // The files on disk do have their hooks: the page tests use them.
  EXPECT_NE(page_source("app.js").find("LumraAppInternalsHook"), std::string::npos);
  // These keep the absence checks above meaningful: if a hook were renamed, the embedded scripts
  // would pass simply because the old name is nowhere to be found.
  EXPECT_NE(read_file(kSource / "ui" / "crypto.js").find("LumraCryptoInternalsHook"), std::string::npos);
  EXPECT_NE(read_file(kSource / "ui" / "call.js").find("LumraCallsInternalsHook"), std::string::npos);
}

TEST(PageAssets, EveryFileIsFoundAndDecodesToTheFileOnDisk) {
  const AppContext& ctx = context();
  const auto assets = page_assets();
  // The table holds exactly the visible files of ui/ and the assembled app.js, keyed "/" + name.
  std::set<std::string> on_disk = {"/app.js"};
  // Folders are passed over, and with them the parts of app.js in ui/app/, which is why /app.js is
  // put into the set beforehand. Names that start with a dot are left out, as the generator leaves
  // them out.
  for (const auto& entry : fs::directory_iterator(kSource / "ui"))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
      on_disk.insert("/" + entry.path().filename().string());
  const auto keys = assets.keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  // The sets above would hide a key that occurs twice; equal counts rule that out.
  EXPECT_EQ(keys.size(), on_disk.size());

  const std::map<std::string, std::string> mime = {
      {"index.html", "text/html"},      {"app.css", "text/css"},          {"bridge.js", "text/javascript"},
      {"crypto.js", "text/javascript"}, {"call.js", "text/javascript"},   {"app.js", "text/javascript"},
      {"logo.svg", "image/svg+xml"},    {"mark.svg", "image/svg+xml"}};
  for (const auto& file : kFiles) {
    SCOPED_TRACE(file);
    const std::string key = "/" + file;
    const auto* entry = assets.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key, key);
    EXPECT_EQ(entry->mime, mime.at(file));
    const std::string disk = embedded_form(page_source(file));
    // The recorded size is that of the unpacked text after the test-only lines are gone, not of
    // the Brotli stream.
    EXPECT_EQ(entry->size, disk.size());
    const auto asset = ctx.asset(key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, disk);
    EXPECT_EQ(asset->mime, mime.at(file));
  }
}

TEST(PageAssets, NearKeysMiss) {
  const AppContext& ctx = context();
  const auto assets = page_assets();
  // Keys match byte for byte, so a query, another case, a doubled slash or a path that would lead
  // to the same file all miss. The empty key matters in particular, because free slots of the
  // table have an empty key and must not be found by it. The length 12 keeps the NUL after the 11
  // characters of "/index.html".
  for (const std::string& key :
       {std::string("/index.htm"), std::string("index.html"), std::string("/INDEX.HTML"), std::string(""),
        std::string("/"), std::string("/index.html "), std::string(" /index.html"), std::string("//index.html"),
        std::string("/ui/index.html"), std::string("/app.js?v=1"), std::string("/app.js/"), std::string("/App.js"),
        std::string("/index.html\0", 12), std::string("/../ui/app.js"), std::string("/app.json"),
        std::string("/.shell/bytes/00")}) {
    EXPECT_EQ(assets.find(key), nullptr) << "'" << key << "'";
    EXPECT_FALSE(ctx.asset(key).has_value()) << "'" << key << "'";
  }
}

TEST(PageAssets, EachFileIsExactlyOneBrotliStream) {
  const auto assets = page_assets();
  for (const auto& entry : assets.table) {
    if (entry.key.empty()) continue;  // a free slot
    SCOPED_TRACE(std::string(entry.key));
    // A copy in a vector, so that the checks below can lengthen and shorten the stream without
    // touching the table.
    std::vector<std::uint8_t> stream(entry.brotli.begin(), entry.brotli.end());
    const auto whole = lumra::context::brotli_decode(stream);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), entry.size);
    // A second stream or stray bytes after the end, or a cut-off stream, is not a file.
    auto twice = stream;
    twice.insert(twice.end(), stream.begin(), stream.end());
    EXPECT_FALSE(lumra::context::brotli_decode(twice).has_value());
    auto cut = stream;
    cut.pop_back();
    EXPECT_FALSE(lumra::context::brotli_decode(cut).has_value());
  }
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  EXPECT_FALSE(lumra::context::brotli_decode(garbage).has_value());
}

// The build-time generator refuses broken configuration, so the builder never meets it.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Finds the generator relative to the running test: from build/tests/native/test, three
    // parents up is build, and the tool is build/tools/gen_context/gen_context. It has to be built
    // before these tests run.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    tool_ = exe.parent_path().parent_path().parent_path() / "tools" / "gen_context" / "gen_context";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // mkdtemp replaces the six X in place, so it needs a writable buffer. `root_` stays empty
    // until that has succeeded, so TearDown does not remove a folder that SetUp did not make.
    std::string dir = (fs::temp_directory_path() / "lumra-gen-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    // The real configuration is the starting point, so each refusal test departs from one that
    // works. Only these parsed copies are changed, never the files in the source tree.
    app_ = nlohmann::json::parse(read_file(kSource / "configuration" / "app.json"));
    permissions_ = nlohmann::json::parse(read_file(kSource / "configuration" / "permissions.json"));
    capability_ = nlohmann::json::parse(read_file(kSource / "configuration" / "capability-default.json"));
    files_ = {{"index.html", "<!doctype html><title>t</title>"}, {"app.js", "'use strict';\n"}, {"app.css", "body{}"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the generator on the fixture; answers its exit status and fills `err_` with its message.
  int run() {
    fs::create_directories(root_ / "configuration");
    fs::create_directories(root_ / "ui");
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the generator starts.
    std::ofstream(root_ / "configuration" / "app.json") << app_.dump(2);
    std::ofstream(root_ / "configuration" / "permissions.json") << permissions_.dump(2);
    std::ofstream(root_ / "configuration" / "capability-default.json") << capability_.dump(2);
    // Writes what `files_` holds but deletes nothing. A file taken out of the map stays in ui/
    // from an earlier run unless the caller removes the folder first.
    for (const auto& [name, text] : files_) std::ofstream(root_ / "ui" / name, std::ios::binary) << text;
    // Each path is quoted for the shell. `extra_` may stand after the redirection, since the shell
    // takes a redirection out wherever it stands and passes the rest as arguments.
    const std::string command = "'" + tool_.string() + "' '" + (root_ / "configuration").string() + "' '" +
                                root_.string() + "' '" + (root_ / "out" / "data.cpp").string() + "' 2>'" +
                                (root_ / "err.txt").string() + "'" + extra_;
    const int status = std::system(command.c_str());
    err_ = read_file(root_ / "err.txt");
    // `system` answers a packed wait status in which exit code 1 is not the number 1, so it has to
    // be unpacked. A command that did not exit normally gives -1, which none of the tests expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The generated source. Call it after a run that answered 0.
  std::string output() const { return read_file(root_ / "out" / "data.cpp"); }

  fs::path tool_, root_;
  // What run() writes to disk. Tests change these members and call run() again; changes made
  // directly to the files would be overwritten.
  nlohmann::json app_, permissions_, capability_;
  std::map<std::string, std::string> files_;
  std::string err_;
  std::string extra_;  // more arguments, e.g. " --keep-test-only"
};

TEST_F(Generator, WritesTheTableForWhateverFilesTheFolderHolds) {
  ASSERT_EQ(run(), 0) << err_;
  const std::string out = output();
  for (const auto& [name, text] : files_) EXPECT_NE(out.find("\"/" + name + "\""), std::string::npos) << name;
  EXPECT_EQ(out.find("\"/.hidden\""), std::string::npos);

  // Many files still get a collision-free table (with free slots once one slot per file fails).
  for (int i = 0; i < 40; ++i) files_["f" + std::to_string(i) + ".js"] = "var x" + std::to_string(i) + ";";
  // An editor's leftover in ui/ must neither reach the program nor stop the build.
  files_[".hidden"] = "editor state";
  ASSERT_EQ(run(), 0) << err_;
  EXPECT_NE(output().find("\"/f39.js\""), std::string::npos);
  EXPECT_EQ(output().find("\"/.hidden\""), std::string::npos);
}

TEST_F(Generator, LeavesTestOnlyBlocksOutOfScripts) {
  // The marker lines are indented, so the expected 14 bytes hold only if the spaces before them
  // are removed too.
  files_["app.js"] = "one();\n  // test-only: begin\n  window.Hook(inner);\n  // test-only: end\ntwo();\n";
  files_["app.css"] = "/* test-only: begin */ body{}";
  ASSERT_EQ(run(), 0) << err_;
  // The table row of a file ends with the size of what was embedded.
  const auto embedded_size = [&](const std::string& key) {
    // Reads the number between the last ", " and the "},\n" that closes the row, so a row ending
    // in ", 14},\n" gives "14". This depends on the size staying the last member of a row.
    const std::string out = output();
    const std::size_t row = out.find("{std::string_view{\"" + key + "\"");
    if (row == std::string::npos) return std::string("no row");
    const std::size_t end = out.find("},\n", row);
    return out.substr(out.rfind(", ", end) + 2, end - out.rfind(", ", end) - 2);
  };
  EXPECT_EQ(embedded_size("/app.js"), "14");  // "one();\ntwo();\n"
  EXPECT_EQ(embedded_size("/app.css"), std::to_string(files_["app.css"].size()));  // style sheets are kept whole
  // A benchmark build keeps the blocks; any other extra argument is refused.
  extra_ = " --keep-test-only";
  ASSERT_EQ(run(), 0) << err_;
  EXPECT_EQ(embedded_size("/app.js"), std::to_string(files_["app.js"].size()));
  extra_ = " --keep";
  // Status 2 is for wrong arguments; a refused configuration gives 1, as the cases below expect.
  EXPECT_EQ(run(), 2);
}

TEST_F(Generator, RefusesBrokenConfiguration) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    // Receives copies of the four inputs and changes them in place, so a case need not undo
    // anything.
    std::function<void(Json& app, Json& perms, Json& cap, std::map<std::string, std::string>& files)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"version not semantic", [](Json& a, Json&, Json&, auto&) { a["version"] = "0.17"; }, "not a semantic version"},
      {"version with a leading zero", [](Json& a, Json&, Json&, auto&) { a["version"] = "0.017.0"; },
       "not a semantic version"},
      {"window page missing", [](Json& a, Json&, Json&, auto&) { a["window"]["url"] = "main.html"; },
       "not one of the web files"},
      {"width as text", [](Json& a, Json&, Json&, auto&) { a["window"]["width"] = "1120"; }, "window.width"},
      {"minimum above size", [](Json& a, Json&, Json&, auto&) { a["window"]["minWidth"] = 2000; }, "minimum size"},
      {"missing title", [](Json& a, Json&, Json&, auto&) { a["window"].erase("title"); }, "\"title\""},
      {"three global scripts", [](Json& a, Json&, Json&, auto&) { a["security"]["globalScripts"]["scripts"].erase(0); },
       "four scripts"},
      {"global script equal to a web file",
       [](Json& a, Json&, Json&, auto& f) { a["security"]["globalScripts"]["scripts"][0] = Json::object({{"text", f["app.js"]}}); },
       "hash of a web file"},
      {"script file outside the configuration",
       [](Json& a, Json&, Json&, auto&) { a["security"]["globalScripts"]["scripts"][0] = Json::object({{"file", "../ui/app.js"}}); },
       "outside the configuration folder"},
      {"policy without script-src",
       [](Json& a, Json&, Json&, auto&) { a["security"]["csp"] = "default-src 'self'; script-srcx 'self'"; },
       "no script-src"},
      {"page hashes for an unknown page",
       [](Json& a, Json&, Json&, auto&) { a["security"]["pageScripts"]["/other.html"] = Json::array(); },
       "not a web file"},
      {"capability for another window", [](Json&, Json&, Json& c, auto&) { c["windows"] = Json::parse(R"(["main","signin"])"); },
       "no window labelled signin"},
      {"capability with an unknown permission",
       [](Json&, Json&, Json& c, auto&) { c["permissions"].push_back("allow-everything"); }, "unknown permission"},
      {"command listed twice",
       [](Json&, Json& p, Json&, auto&) { p["permissions"][0]["allow"].push_back("config"); }, "listed twice"},
      {"updater key cut short", [](Json& a, Json&, Json&, auto&) { a["updater"]["pubkey"] = "RWQ="; }, "pubkey"},
      {"updater key that is not a key file",
       [](Json& a, Json&, Json&, auto&) { a["updater"]["pubkey"] = std::string(152, 'A'); }, "pubkey: no minisign"},
      {"updater key with a foreign key id",
       [](Json& a, Json&, Json&, auto&) {
         // The same key with the last digit of the comment's key id changed.
         std::string file = base64_decode(a["updater"]["pubkey"].get<std::string>());
         // The last character before the first newline is the last digit of the key id in the
         // comment. The swap always yields a different digit that is still hex and keeps the
         // length, so only the comparison with the id inside the key can fail.
         char& digit = file[file.find('\n') - 1];
         digit = digit == '0' ? '1' : '0';
         a["updater"]["pubkey"] = base64_encode(file);
       },
       "key id differs"},
      {"signed-version flag as text",
       [](Json& a, Json&, Json&, auto&) { a["updater"]["requireSignedVersion"] = "true"; }, "requireSignedVersion"},
      {"a web file of unknown kind", [](Json&, Json&, Json&, auto& f) { f["tool.exe"] = "MZ"; }, "no MIME type"},
      {"test-only block without its end",
       [](Json&, Json&, Json&, auto& f) { f["app.js"] = "a();\n// test-only: begin\nhook();\n"; }, "without its end"},
      {"test-only end without its beginning",
       [](Json&, Json&, Json&, auto& f) { f["app.js"] = "a();\n  // test-only: end\n"; }, "without its beginning"},
      {"test-only blocks nested",
       [](Json&, Json&, Json&, auto& f) {
         f["app.js"] = "// test-only: begin\n// test-only: begin\n// test-only: end\n// test-only: end\n";
       },
       "inside another"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json app = app_, perms = permissions_, cap = capability_;
    auto files = files_;
    c.change(app, perms, cap, files);
    // run() reads the members, so the changed copies are swapped in for the run and the originals
    // swapped back after it. The checks in between are EXPECTs, which do not leave the loop, so a
    // failing case still restores the fixture for the next one.
    std::swap(app, app_);
    std::swap(perms, permissions_);
    std::swap(cap, capability_);
    std::swap(files, files_);
    // Otherwise a file added by an earlier case, such as tool.exe, would still lie in ui/ and the
    // later cases would be refused for the wrong reason.
    fs::remove_all(root_ / "ui");
    EXPECT_EQ(run(), 1);
    // The exit status alone would not show which rule refused the input; the message ties the
    // refusal to the change made.
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    std::swap(app, app_);
    std::swap(perms, permissions_);
    std::swap(cap, capability_);
    std::swap(files, files_);
  }
  // The unchanged fixture goes through, so each refusal above comes from its one change.
  fs::remove_all(root_ / "ui");
  EXPECT_EQ(run(), 0) << err_;
}

}  // namespace
