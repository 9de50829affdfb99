// What a call throws, judged by its kind and its message. The kind is the
// exception's dynamic type exactly: a subclass or a base of the named type
// does not pass, so a security refusal thrown as a plain failure, or a plain
// failure thrown as a refusal, fails the check. A failed check names what was
// expected and what was thrown (its type, demangled, and its message), or
// that nothing was.
//
//   EXPECT_TRUE(test::throws<ManifestSecurityError>([&] { fetch(); }, "manifest.json: ..."));
//   EXPECT_TRUE(test::throws_starting<std::system_error>([&] { write(); }, path + ": "));
//
// The second form is for a message whose tail is the operating system's
// description of an error; our own text before it is still asserted.
// Either form takes a last argument that is called with the exception when
// its kind and message pass, for what else a test asserts of it (an error
// code, an HTTP status).
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace updater::test {

// The readable name of `type` ("updater::ManifestSecurityError").
inline std::string type_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

// What one call threw.
struct Thrown {
  bool thrown = false;
  // The dynamic type; null for an exception that is no std::exception.
  const std::type_info* kind = nullptr;
  std::string message;
  std::exception_ptr exception;

  // "nothing", or the type and the message.
  std::string description() const {
    if (!thrown) return "nothing";
    if (kind == nullptr) return "an exception that is no std::exception";
    return type_name(*kind) + " \"" + message + "\"";
  }
};

template <class Call>
Thrown thrown_by(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& e) {
    return {true, &typeid(e), e.what(), std::current_exception()};
  } catch (...) {
    return {true, nullptr, "", std::current_exception()};
  }
  return {};
}

// The message of the E that `call` throws; nothing when it throws nothing.
// Any other kind gives its type before its message, which no expected
// message equals: for tables whose rows compare texts.
template <class E, class Call>
std::optional<std::string> thrown_message(Call&& call) {
  const Thrown thrown = thrown_by(std::forward<Call>(call));
  if (!thrown.thrown) return std::nullopt;
  if (thrown.kind != nullptr && *thrown.kind == typeid(E)) return thrown.message;
  return "(" + thrown.description() + ")";
}

namespace detail {

struct NoInspection {
  template <class E>
  void operator()(const E&) const {}
};

template <class E, class Call, class Inspect>
::testing::AssertionResult check_thrown(Call&& call, std::string_view text, bool whole, Inspect&& inspect) {
  const Thrown thrown = thrown_by(std::forward<Call>(call));
  const std::string expected =
      type_name(typeid(E)) + (whole ? " \"" : " starting \"") + std::string(text) + "\"";
  const bool kind_passes = thrown.kind != nullptr && *thrown.kind == typeid(E);
  const bool message_passes = whole ? thrown.message == text : thrown.message.starts_with(text);
  if (!kind_passes || !message_passes) {
    return ::testing::AssertionFailure() << "expected " << expected << ", thrown " << thrown.description();
  }
  try {
    std::rethrow_exception(thrown.exception);
  } catch (const E& e) {
    std::forward<Inspect>(inspect)(e);
  }
  return ::testing::AssertionSuccess() << "thrown " << thrown.description();
}

}  // namespace detail

// Passes when `call` throws exactly an E whose message is `message`.
template <class E, class Call, class Inspect = detail::NoInspection>
::testing::AssertionResult throws(Call&& call, std::string_view message, Inspect&& inspect = {}) {
  return detail::check_thrown<E>(std::forward<Call>(call), message, true, std::forward<Inspect>(inspect));
}

// Passes when `call` throws exactly an E whose message starts with `prefix`,
// for a message that ends in the platform's description of an error.
template <class E, class Call, class Inspect = detail::NoInspection>
::testing::AssertionResult throws_starting(Call&& call, std::string_view prefix, Inspect&& inspect = {}) {
  return detail::check_thrown<E>(std::forward<Call>(call), prefix, false, std::forward<Inspect>(inspect));
}

}  // namespace updater::test
