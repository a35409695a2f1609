// The process panic hook: a fault that ends a task or the process is
// reported as one line on standard error naming the thread and the place,
// with the payload described by kind and length only, never its text.
//
//   thread 'main' panicked at src/cli/main.cc:12:5: payload withheld (owned string, 3 bytes)
//
// With QUORVANE_BACKTRACE set to anything but "0" a "stack backtrace:" block
// follows ("full" adds addresses and offsets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvane::home {

enum class PayloadKind : uint8_t { kStaticString, kOwnedString, kOther };

struct PanicPayload {
  PayloadKind kind = PayloadKind::kOther;
  size_t length = 0;  // bytes of a string payload
};

struct PanicLocation {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;
};

// "borrowed string, N bytes", "owned string, N bytes" or "non-string payload".
std::string describe_payload(const PanicPayload& payload);

// The report text without a backtrace:
// "\nthread '<name>' panicked at <file>:<line>:<col>: payload withheld (<description>)\n"
std::string format_panic_report(std::string_view thread_name, const PanicLocation& where,
                                const PanicPayload& payload);

// The calling thread's name: "main" on the process's main thread when it has
// no name of its own, "<unnamed>" on any other thread without a name.
std::string current_thread_name();
// Names the calling thread (at most 15 bytes are kept by the system).
void set_current_thread_name(std::string_view name);

// The payload description of an exception: the text of a std::exception is
// an owned string; anything else is a non-string payload.
PanicPayload payload_of(const std::exception_ptr& e);

// The hook itself: formats the report (plus the backtrace block when asked
// for) and writes it to standard error in one write call under a lock.
void write_withheld(const PanicPayload& payload, const PanicLocation& where);
void write_withheld(const PanicPayload& payload,
                    std::source_location loc = std::source_location::current());

// Installs the hook for faults that escape everything (std::terminate): the
// escaped exception is reported through write_withheld, then the process aborts.
void install_panic_hook();

}  // namespace quorvane::home
