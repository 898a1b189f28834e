// QtAppHandle: package information from the context, managed state, and the hops to the shell.
#include "shell/app_handle.hpp"

#include "shell/main_queue.hpp"
#include "shell/shell.hpp"

namespace lumra::shell {

QtAppHandle::QtAppHandle() = default;
QtAppHandle::~QtAppHandle() = default;

// The package getters below dereference this pointer without a check, so it must be set before the
// first of them is called.
void QtAppHandle::set_context(std::shared_ptr<const context::AppContext> context) {
  context_ = std::move(context);
}

std::string QtAppHandle::package_name() const { return context_->package.name; }
std::string QtAppHandle::package_version() const { return context_->package.version_text; }
std::string QtAppHandle::application_identifier() const { return context_->identifier; }

// Concurrent first callers wait in call_once and all get the same runtime.
base::Runtime& QtAppHandle::runtime() {
  // Made on first use so that no worker thread exists before curl_global_init has run.
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<base::Runtime>(); });
  return *runtime_;
}

void QtAppHandle::shutdown_runtime() {
  // Null when runtime() was never called; shutting down then creates nothing.
  if (runtime_) runtime_->shutdown();
}

void QtAppHandle::post_main(std::function<void()> fn) { MainQueue::post(std::move(fn)); }

void QtAppHandle::emit(std::string_view event, std::string json_payload) {
  // The name is copied because the view may dangle before the closure runs. shell_ is read only
  // then, on the main thread, so an event reaching a detached shell is dropped.
  MainQueue::post([this, name = std::string(event), payload = std::move(json_payload)]() mutable {
    if (shell_ != nullptr) shell_->emit_to_main(name, payload);
  });
}

void QtAppHandle::show_main_window() {
  // Unlike emit, this calls the shell directly on the caller's thread, with no hop.
  if (shell_ != nullptr) shell_->show_main_window();
}

void QtAppHandle::set_theme(base::Theme theme) {
  if (shell_ != nullptr) shell_->set_theme(theme);
}

void QtAppHandle::request_attention() {
  if (shell_ != nullptr) shell_->request_attention();
}

void QtAppHandle::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(managed_mutex_);
  // A second value of the same type replaces the first.
  managed_[type] = std::move(value);
}

std::shared_ptr<void> QtAppHandle::find_managed(std::type_index type) const {
  std::lock_guard lock(managed_mutex_);
  auto found = managed_.find(type);
  // The shared pointer is copied under the lock, so the caller's value survives a later
  // replacement.
  return found == managed_.end() ? nullptr : found->second;
}

}  // namespace lumra::shell
