#include "home/panic_hook.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvane::home {
namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

// Names of threads we set ourselves; a thread the system named after the
// program (the default) counts as unnamed.
thread_local bool named_by_us = false;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One frame of backtrace_symbols: "binary(symbol+0x12) [0xaddr]".
std::string short_frame(std::string_view line) {
  const size_t open = line.find('(');
  const size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return "<unknown>";
  }
  return demangle(std::string(line.substr(open + 1, plus - open - 1)).c_str());
}

std::string backtrace_block(bool full) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  std::string out = "stack backtrace:\n";
  for (int i = 0; i < n; ++i) {
    const std::string_view line = syms ? syms.get()[i] : "<unknown>";
    out += fmt::format("  {:>2}: {}\n", i, full ? std::string(line) : short_frame(line));
  }
  return out;
}

[[noreturn]] void on_terminate() {
  std::exception_ptr e = std::current_exception();
  write_withheld(payload_of(e), PanicLocation{"<terminate>", 0, 0});
  std::abort();
}

}  // namespace

std::string describe_payload(const PanicPayload& payload) {
  switch (payload.kind) {
    case PayloadKind::kStaticString:
      return fmt::format("borrowed string, {} bytes", payload.length);
    case PayloadKind::kOwnedString:
      return fmt::format("owned string, {} bytes", payload.length);
    case PayloadKind::kOther:
      break;
  }
  return "non-string payload";
}

std::string format_panic_report(std::string_view thread_name, const PanicLocation& where,
                                const PanicPayload& payload) {
  return fmt::format("\nthread '{}' panicked at {}:{}:{}: payload withheld ({})\n", thread_name,
                     where.file, where.line, where.column, describe_payload(payload));
}

std::string current_thread_name() {
  const bool main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  if (!named_by_us) return main_thread ? "main" : "<unnamed>";
  char buf[32] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0') {
    return main_thread ? "main" : "<unnamed>";
  }
  return buf;
}

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  if (::pthread_setname_np(::pthread_self(), n.c_str()) == 0) named_by_us = true;
}

PanicPayload payload_of(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {PayloadKind::kOwnedString, std::strlen(ex.what())};
  } catch (...) {
  }
  return {};
}

void write_withheld(const PanicPayload& payload, const PanicLocation& where) {
  std::string text = format_panic_report(current_thread_name(), where, payload);
  if (const char* bt = std::getenv("QUORVANE_BACKTRACE"); bt != nullptr && std::strcmp(bt, "0")) {
    text += backtrace_block(std::strcmp(bt, "full") == 0);
  }
  std::lock_guard lock(stderr_lock());
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void write_withheld(const PanicPayload& payload, std::source_location loc) {
  write_withheld(payload, PanicLocation{loc.file_name(), loc.line(), loc.column()});
}

void install_panic_hook() { std::set_terminate(&on_terminate); }

}  // namespace quorvane::home
