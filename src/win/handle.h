// RAII owners for the Win32 handle kinds the helper uses. Each owner is
// move-only and closes what it holds with the closer of its kind, once.
#pragma once

#include <windows.h>

#include <utility>

namespace quillon {

// An owner templated on a traits type that names the empty value, how to
// test for emptiness and how to close.
template <class Traits>
class basic_owner {
 public:
  using pointer = typename Traits::pointer;

  basic_owner() noexcept = default;
  explicit basic_owner(pointer p) noexcept : p_(p) {}
  ~basic_owner() { reset(); }

  basic_owner(const basic_owner&) = delete;
  basic_owner& operator=(const basic_owner&) = delete;
  basic_owner(basic_owner&& o) noexcept : p_(o.release()) {}
  basic_owner& operator=(basic_owner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  pointer get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return !Traits::empty(p_); }

  // Gives up ownership without closing; the owner is empty afterwards.
  pointer release() noexcept { return std::exchange(p_, Traits::none()); }

  // Closes the held value (if any) and takes `p`.
  void reset(pointer p = Traits::none()) noexcept {
    pointer old = std::exchange(p_, p);
    if (!Traits::empty(old)) Traits::close(old);
  }

  // For out-parameters: closes the held value and returns the address to
  // fill in.
  pointer* put() noexcept {
    reset();
    return &p_;
  }

 private:
  pointer p_ = Traits::none();
};

struct kernel_handle_traits {
  using pointer = HANDLE;
  static pointer none() noexcept { return nullptr; }
  // Win32 uses both values for "no handle", depending on the function.
  static bool empty(pointer p) noexcept { return p == nullptr || p == INVALID_HANDLE_VALUE; }
  static void close(pointer p) noexcept { CloseHandle(p); }
};

struct service_handle_traits {
  using pointer = SC_HANDLE;
  static pointer none() noexcept { return nullptr; }
  static bool empty(pointer p) noexcept { return p == nullptr; }
  static void close(pointer p) noexcept { CloseServiceHandle(p); }
};

struct find_handle_traits {
  using pointer = HANDLE;
  static pointer none() noexcept { return INVALID_HANDLE_VALUE; }
  static bool empty(pointer p) noexcept { return p == nullptr || p == INVALID_HANDLE_VALUE; }
  static void close(pointer p) noexcept { FindClose(p); }
};

template <class T>
struct local_traits {
  using pointer = T;
  static pointer none() noexcept { return nullptr; }
  static bool empty(pointer p) noexcept { return p == nullptr; }
  static void close(pointer p) noexcept { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};

// Kernel objects: files, pipes, processes, threads, tokens, jobs, events.
using unique_handle = basic_owner<kernel_handle_traits>;
// Service control manager and service handles.
using unique_service = basic_owner<service_handle_traits>;
// FindFirstFileW/FindFirstFileExW search handles.
using unique_find = basic_owner<find_handle_traits>;
// Memory the system allocated with LocalAlloc (SIDs and descriptors from the
// string conversions, FormatMessage buffers, wide strings).
template <class T>
using unique_local = basic_owner<local_traits<T>>;
using unique_sd = unique_local<PSECURITY_DESCRIPTOR>;
using unique_sid = unique_local<PSID>;
using unique_local_wstr = unique_local<LPWSTR>;

}  // namespace quillon
