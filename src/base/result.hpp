// Result<T>: an answer or an error text, the native side's way of reporting failures.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumra::base {

// The error half of a Result: a sentence for people, the system's own error text,
// or a marker such as "signed-out" that the caller turns into an answer.
struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : data_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, std::string> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace lumra::base
