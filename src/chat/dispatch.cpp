// The command dispatcher: the command table, name matching, argument decoding and answers.
#include "chat/dispatch.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "chat/commands.hpp"

namespace lumra::chat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Argument kinds of the command table. `app` and `chat` come from the shell; the others are
// members of the payload object; the raw-byte commands take the payload and headers whole.
struct AppArg {};
// Needs the app's ChatState; when it is missing, the call is refused before the command body runs.
struct ChatArg {};
// Takes the payload out of the invocation, so in one command it must not be followed by a spec
// that looks up a payload member: that spec would search a moved-from value.
struct PayloadArg {};
// Hands over a reference into the invocation, not a copy, so the invocation has to live until the
// command has ended.
struct HeadersArg {};
// A required string: a missing member and a null are both refused, each with its own text.
struct TextArg {
  std::string_view key;
  // Longer strings are refused before the command runs.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// Bounds for arguments that would otherwise be kept or sent whatever their size: a socket
// frame is queued in memory until it is written; the sign-in code and verifier are short
// values from the completion address and the page's own key exchange.
constexpr std::size_t kSocketTextLimit = 1024 * 1024;
constexpr std::size_t kLinkValueLimit = 4096;
// A required whole number that fits a signed 64-bit integer.
struct Int64Arg {
  std::string_view key;
};
// An optional boolean; a missing member and an explicit null both give none.
struct OptBoolArg {
  std::string_view key;
};
// An optional value of whatever JSON kind, which the command has to check itself; missing and null
// both give none.
struct OptJsonArg {
  std::string_view key;
};

// One call being decoded. A raw body is moved out of the invocation to its command.
struct Call {
  std::string_view command;
  // A reference to non-const, so a decoder can move the payload out even though it gets the call
  // itself as const.
  base::Invocation& inv;
};

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string missing_text(const Call& call, std::string_view key) {
  return "missing argument " + quoted(key) + " for command " + quoted(call.command);
}

// For example, a number sent as the `url` of `open_external` gives "invalid argument `url` for
// command `open_external`: expected a string, found the integer 5".
std::string invalid_text(const Call& call, std::string_view key, std::string_view expected,
                         std::string_view found) {
  return "invalid argument " + quoted(key) + " for command " + quoted(call.command) + ": expected " +
         std::string(expected) + ", found " + std::string(found);
}

// What the page sent, for a refusal: the value itself for scalars, the kind otherwise.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the number " + value.dump();
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "binary data";
  }
}

// The payload member named `key`: null when it is missing (also when the payload is not an
// object); refused when the payload is raw bytes.
base::Result<const json*> member(const Call& call, std::string_view key) {
  // Raw bytes have no members to look up, and reading the variant as JSON would throw, so this
  // test comes before the `std::get`.
  if (std::holds_alternative<base::Bytes>(call.inv.payload)) {
    return base::error("invalid argument " + quoted(key) + " for command " + quoted(call.command) +
                       ": expected JSON arguments, found raw bytes");
  }
  const json& payload = std::get<json>(call.inv.payload);
  // A payload that is null, an array or a scalar counts as having no members: optional arguments
  // then come out as none and required ones as missing.
  if (!payload.is_object()) return static_cast<const json*>(nullptr);
  const auto found = payload.find(std::string(key));
  if (found == payload.end()) return static_cast<const json*>(nullptr);
  // Points into the invocation's payload, so it is valid only while that payload stays where it
  // is. A member that is present but null gives a pointer to a null value, not a null pointer.
  return &*found;
}

base::Result<App> decode(const Call& call, AppArg) { return call.inv.app; }

base::Result<Chat> decode(const Call& call, ChatArg) {
  // No app and an app without a ChatState end in the same refusal.
  Chat chat = call.inv.app ? call.inv.app->state<ChatState>() : nullptr;
  if (!chat) {
    return base::error("command " + quoted(call.command) + " needs the client state " + quoted("chat") +
                       ", which is not available");
  }
  return chat;
}

// Leaves a moved-from payload in the invocation, so it can be decoded once only.
base::Result<Payload> decode(const Call& call, PayloadArg) { return std::move(call.inv.payload); }

base::Result<std::reference_wrapper<const Headers>> decode(const Call& call, HeadersArg) {
  return std::cref(call.inv.headers);
}

// The limit counts bytes of UTF-8, not characters, and is inclusive: a `code` of 4096 bytes
// passes, while one of 4097 is refused with both numbers in the text. The string is copied, so the
// payload stays whole for the specs after it.
base::Result<std::string> decode(const Call& call, TextArg arg) {
  auto found = member(call, arg.key);
  if (!found) return base::error(found.error());
  if (*found == nullptr) return base::error(missing_text(call, arg.key));
  const json& value = **found;
  if (!value.is_string()) return base::error(invalid_text(call, arg.key, "a string", describe(value)));
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > arg.max_bytes) {
    return base::error(invalid_text(call, arg.key, "a string of at most " + std::to_string(arg.max_bytes) + " bytes",
                                    "a string of " + std::to_string(text.size()) + " bytes"));
  }
  return text;
}

// The order of the tests matters: `is_number_integer` is also true for unsigned values, so the
// unsigned case has to be dealt with first, or a value above the signed maximum would be converted
// to a wrong number.
base::Result<std::int64_t> decode(const Call& call, Int64Arg arg) {
  auto found = member(call, arg.key);
  if (!found) return base::error(found.error());
  if (*found == nullptr) return base::error(missing_text(call, arg.key));
  const json& value = **found;
  // The parser keeps non-negative integers unsigned and negative ones signed; a fraction or
  // an exponent makes a float, which is refused even when whole.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 is refused as out of range. An integer
    // too large even for 64 unsigned bits is parsed as a float and takes the float refusal further
    // down.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return base::error(invalid_text(call, arg.key, "a signed 64-bit integer",
                                    "the integer " + value.dump() + ", which is out of range"));
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    return base::error(invalid_text(call, arg.key, "a signed 64-bit integer",
                                    "the number " + value.dump() + ", which is not an integer"));
  }
  return base::error(invalid_text(call, arg.key, "a signed 64-bit integer", describe(value)));
}

// Nothing is converted: 0, 1 and "true" are refused, since only a JSON boolean counts.
base::Result<std::optional<bool>> decode(const Call& call, OptBoolArg arg) {
  auto found = member(call, arg.key);
  if (!found) return base::error(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<bool>();
  const json& value = **found;
  if (!value.is_boolean()) {
    return base::error(invalid_text(call, arg.key, "a boolean or null", describe(value)));
  }
  return std::optional<bool>(value.get<bool>());
}

// The only refusal here is for raw bytes. False, 0, an empty string and an empty object are values
// and reach the command; only null is folded into none.
base::Result<std::optional<json>> decode(const Call& call, OptJsonArg arg) {
  auto found = member(call, arg.key);
  if (!found) return base::error(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<json>();
  return std::optional<json>(**found);
}

// Left undefined, so a `decode` overload that does not return a `base::Result` fails to compile
// when it is used in the table.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<base::Result<T>> {
  using type = T;
};
// The type a spec decodes to, found by overload resolution: TextArg gives std::string, OptBoolArg
// gives std::optional<bool>. A new kind of argument needs a `decode` overload and nothing more
// here.
template <class Spec>
using Decoded =
    typename ResultValue<decltype(decode(std::declval<const Call&>(), std::declval<Spec>()))>::type;

// Decodes the arguments one after another; the first refusal stops and is the answer.
template <class... Specs>
base::Result<std::tuple<Decoded<Specs>...>> decode_all(const Call& call, const std::tuple<Specs...>& specs) {
  // Each value waits in an optional because some decoded types, such as the reference to the
  // headers, have no default value to start from.
  std::tuple<std::optional<Decoded<Specs>>...> slots;
  std::optional<std::string> refusal;
  // The fold over `&&` runs from left to right and stops at the first false, so later specs are
  // not decoded after a refusal. With `method` and `path` both missing from an `api` call, only
  // `method` is named.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(
        [&] {
          auto decoded = decode(call, std::get<I>(specs));
          if (!decoded.ok()) {
            refusal = decoded.error();
            return false;
          }
          std::get<I>(slots).emplace(std::move(decoded).value());
          return true;
        }() &&
        ...);
  }(std::index_sequence_for<Specs...>{});
  if (refusal) return base::error(std::move(*refusal));
  // Reached only when every spec was decoded, so each slot holds a value and may be dereferenced.
  return std::apply([](auto&... slot) { return std::tuple<Decoded<Specs>...>(std::move(*slot)...); }, slots);
}

// One `answer` overload exists for each form a command can answer in; the body's return type picks
// it. A call without a reply is run all the same and its result dropped.
void answer(const std::shared_ptr<base::Reply>& reply, base::Result<ordered_json> result) {
  if (!reply) return;
  if (!result.ok()) {
    reply->reject(result.error());
    return;
  }
  // Texts the page gets should be UTF-8 already; a stray invalid byte is replaced rather than
  // failing the whole answer.
  reply->resolve_json(result.value().dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// The text is already JSON and is passed on as it is, neither parsed nor serialised again.
void answer(const std::shared_ptr<base::Reply>& reply, base::Result<JsonText> result) {
  if (!reply) return;
  if (!result.ok()) {
    reply->reject(result.error());
    return;
  }
  reply->resolve_json(std::move(result).value().text);
}

void answer(const std::shared_ptr<base::Reply>& reply, base::Result<base::Bytes> result) {
  if (!reply) return;
  if (!result.ok()) {
    reply->reject(result.error());
    return;
  }
  reply->resolve_bytes(std::move(result).value());
}

void reject(const std::shared_ptr<base::Reply>& reply, std::string text) {
  if (reply) reply->reject(std::move(text));
}

// Rethrows the stored exception, since its type can only be told apart inside a handler; what is
// not a std::exception gets a fixed sentence.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the command failed unexpectedly";
  }
}

// One row of the table. `run` takes over the invocation and sees to its answer; `task` only
// reports which of the two builders made the row and does not steer how it runs.
struct Command {
  std::string_view name;
  bool task;
  std::function<void(base::Invocation&&)> run;
};

// Builds a command that decodes, runs and answers on the caller's thread before `run` returns, so
// its body must not block. The name is kept as a view and must refer to a literal; body and specs
// are copied into the closure, which can then be called again and again.
template <class Body, class... Specs>
Command at_once(std::string_view name, Body body, Specs... specs) {
  return Command{name, false, [name, body, specs = std::tuple(specs...)](base::Invocation&& inv) {
                   const Call call{name, inv};
                   auto args = decode_all(call, specs);
                   if (!args.ok()) {
                     reject(inv.reply, args.error());
                     return;
                   }
                   // An exception from the body becomes a rejection; otherwise it would leave
                   // through the dispatcher and the page's call would stay unanswered.
                   try {
                     answer(inv.reply, std::apply(body, std::move(args).value()));
                   } catch (...) {
                     reject(inv.reply, failure_text(std::current_exception()));
                   }
                 }};
}

// The parameters are taken by value on purpose: the coroutine outlives the call that starts it, so
// its frame has to own the invocation, the body and the specs. The headers reference and the
// decoded arguments point into that same frame and stay valid while the body is suspended.
template <class Body, class... Specs>
boost::asio::awaitable<void> run_task(std::string_view name, base::Invocation inv, Body body,
                                      std::tuple<Specs...> specs) {
  const Call call{name, inv};
  auto args = decode_all(call, specs);
  if (!args.ok()) {
    reject(inv.reply, args.error());
    co_return;
  }
  using Answer = typename decltype(std::apply(body, std::move(args).value()))::value_type;
  // Empty until the body has finished, as a body may throw instead. Its type comes from the body's
  // task and selects the `answer` overload at the end.
  std::optional<Answer> result;
  std::exception_ptr failure;
  try {
    // Both the call that creates the body's task and the wait for it are inside the try, so a
    // throw from either ends as a rejection.
    result.emplace(co_await std::apply(body, std::move(args).value()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reject(inv.reply, failure_text(failure));
    co_return;
  }
  answer(inv.reply, std::move(*result));
}

// Builds a command that runs as a coroutine on the app's runtime. Arguments are decoded inside
// that coroutine, so a refused argument is also answered from there, not from `dispatch`.
template <class Body, class... Specs>
Command task(std::string_view name, Body body, Specs... specs) {
  return Command{name, true, [name, body, specs = std::tuple(specs...)](base::Invocation&& inv) {
                   // Copied out before the invocation is moved into the coroutine, because the
                   // runtime is reached through it.
                   const auto app = inv.app;
                   if (!app) {
                     reject(inv.reply, "command " + quoted(name) + " has no application to run in");
                     return;
                   }
                   app->runtime().spawn(run_task(name, std::move(inv), body, specs));
                 }};
}

// The program's commands, in table order.
std::vector<Command> command_table(const CommandBodies& b) {
  return {
      task("api", b.api, ChatArg{}, TextArg{"method"}, TextArg{"path"}, OptJsonArg{"body"}),
      task("config", b.config, AppArg{}, ChatArg{}),
      task("upload", b.upload, ChatArg{}, PayloadArg{}, HeadersArg{}),
      task("download", b.download, ChatArg{}, TextArg{"id"}, OptJsonArg{"limit"}),
      task("save_download", b.save_download, AppArg{}, PayloadArg{}, HeadersArg{}),
      task("link_start", b.link_start, AppArg{}, ChatArg{}, TextArg{"challenge"}, TextArg{"state"},
           TextArg{"vaultPk"}, TextArg{"prompt"}),
      task("link_finish", b.link_finish, ChatArg{}, TextArg{"code", kLinkValueLimit},
           TextArg{"verifier", kLinkValueLimit}),
      task("sign_out", b.sign_out, ChatArg{}),
      task("socket_connect", b.socket_connect, AppArg{}, ChatArg{}),
      at_once("socket_send", b.socket_send, ChatArg{}, TextArg{"text", kSocketTextLimit}),
      task("device_secret", b.device_secret, ChatArg{}),
      at_once("notify", b.notify, TextArg{"title"}, TextArg{"body"}, Int64Arg{"channel"}, OptBoolArg{"sound"},
              OptJsonArg{"kind"}),
      task("notification_permission", b.notification_permission),
      task("notification_request", b.notification_request),
      at_once("notification_settings", b.notification_settings, AppArg{}),
      at_once("set_badge", b.set_badge, AppArg{}, Int64Arg{"count"}),
      at_once("attention", b.attention, AppArg{}),
      at_once("set_theme", b.set_theme, AppArg{}, ChatArg{}, TextArg{"choice"}),
      at_once("show_window", b.show_window, AppArg{}),
      at_once("open_external", b.open_external, TextArg{"url"}),
      task("link_preview", b.link_preview, AppArg{}, TextArg{"url"}),
      task("check_for_updates", b.check_for_updates, AppArg{}),
  };
}

// Command names are 3 to 23 bytes long; nothing outside that range can match.
constexpr std::size_t kShortestName = 3;
// Set by `notification_permission`, 12 + 1 + 10 bytes, as `api` sets the lower bound. A longer
// name added to the table could not be reached until this is raised.
constexpr std::size_t kLongestName = 23;

}  // namespace

// Defined here, so the header needs only the forward declaration and does not show how commands
// are stored.
struct Dispatcher::Table {
  std::vector<Command> commands;
};

// The table copies the bodies it is given and is const from then on; dispatching only reads it.
Dispatcher::Dispatcher(CommandBodies bodies)
    : table_(std::make_unique<const Table>(Table{command_table(bodies)})) {}

// Has to be defined where Table is complete, because the unique_ptr deletes it here.
Dispatcher::~Dispatcher() = default;

// True means that the name was found, not that the command succeeded: a refused argument or a
// failed body also gives true, with the rejection sent to the reply.
bool Dispatcher::dispatch(base::Invocation inv) const {
  const std::size_t length = inv.name.size();
  if (length < kShortestName || length > kLongestName) return false;
  for (const Command& command : table_->commands) {
    if (command.name.size() == length && command.name == inv.name) {
      // The invocation is gone after this, so nothing below may read it, its name included.
      command.run(std::move(inv));
      return true;
    }
  }
  return false;
}

// The names are views of the literals in the table's rows, so the list stays usable after the
// dispatcher is gone.
std::vector<Dispatcher::Entry> Dispatcher::entries() const {
  std::vector<Entry> list;
  for (const Command& command : table_->commands) list.push_back({command.name, command.task});
  return list;
}

bool invoke_dispatch(base::Invocation inv) {
  // Built on the first call and shared by all later ones; the language makes this initialisation
  // happen once even when threads race for it.
  static const Dispatcher dispatcher;
  return dispatcher.dispatch(std::move(inv));
}

}  // namespace lumra::chat
