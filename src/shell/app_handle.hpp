// QtAppHandle: the AppHandle of this program, backed by the Qt shell and the async runtime.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "base/app_handle.hpp"
#include "base/runtime.hpp"
#include "context/context.hpp"

namespace lumra::shell {

class Shell;

class QtAppHandle final : public base::AppHandle {
 public:
  QtAppHandle();
  ~QtAppHandle() override;

  // Set once the context is built, before the application runs.
  void set_context(std::shared_ptr<const context::AppContext> context);
  const context::AppContext& context() const { return *context_; }
  // The shell whose window operations this handle drives; null detaches (main thread only).
  void set_shell(Shell* shell) { shell_ = shell; }

  std::string package_name() const override;
  std::string package_version() const override;
  std::string application_identifier() const override;

  base::Runtime& runtime() override;
  void post_main(std::function<void()> fn) override;
  void emit(std::string_view event, std::string json_payload) override;

  void show_main_window() override;
  void set_theme(base::Theme theme) override;
  void request_attention() override;
  // Defined with the desktop side (desktop.cpp): windows by label, sign-in windows, the
  // launcher badge and notifications.
  void close_main_window() override;
  void focus_main_window() override;
  void close_window(const std::string& label) override;
  base::Result<void> create_sign_in_window(base::SignInWindowSpec spec, base::SignInWindowHandlers handlers) override;
  void set_badge(std::optional<std::int64_t> count) override;
  void reveal_file(const std::string& path) override;
  bool notifications_available() override;
  void show_notification(base::DesktopNotification note) override;

  using base::AppHandle::manage;
  void manage(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> find_managed(std::type_index type) const override;

  // Stops the runtime's threads; called once the event loop has ended.
  void shutdown_runtime();

 private:
  std::shared_ptr<const context::AppContext> context_;
  Shell* shell_ = nullptr;
  std::once_flag runtime_once_;
  std::unique_ptr<base::Runtime> runtime_;
  mutable std::mutex managed_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace lumra::shell
