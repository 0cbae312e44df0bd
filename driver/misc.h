// Memory helpers of the driver: allocation that reports ENOMEM as a status
// instead of throwing, and a small owner for such buffers.
#pragma once

#include <cstdlib>
#include <cstring>

// Allocate `size` bytes into *p. Returns 0, or 12 (ENOMEM) leaving *p null.
template <typename T> inline int ufs_get_mem(size_t size, T **p) {
    *p = static_cast<T *>(std::malloc(size ? size : 1));
    return *p ? 0 : 12;
}
// As ufs_get_mem, zero-filled.
template <typename T> inline int ufs_get_memzero(size_t size, T **p) {
    *p = static_cast<T *>(std::calloc(1, size ? size : 1));
    return *p ? 0 : 12;
}
// Release *p and set it to null. Always 0.
template <typename T> inline int ufs_free_mem(T **p) {
    std::free(*p);
    *p = nullptr;
    return 0;
}

// Owner of a ufs_get_mem buffer: freed on scope exit.
template <typename T = char> class UfsBuf {
  public:
    UfsBuf() = default;
    // Adopt a buffer from ufs_get_mem (or null).
    explicit UfsBuf(T *p) : p_(p) {}
    UfsBuf(const UfsBuf &) = delete;
    UfsBuf &operator=(const UfsBuf &) = delete;
    UfsBuf &operator=(UfsBuf &&o) noexcept {
        if (this != &o) {
            ufs_free_mem(&p_);
            p_ = o.release();
        }
        return *this;
    }
    ~UfsBuf() { ufs_free_mem(&p_); }
    // 0 or 12, as ufs_get_mem.
    int alloc(size_t size) { ufs_free_mem(&p_); return ufs_get_mem(size, &p_); }
    int alloc_zero(size_t size) { ufs_free_mem(&p_); return ufs_get_memzero(size, &p_); }
    T *get() const { return p_; }
    T *release() { T *p = p_; p_ = nullptr; return p; }

  private:
    T *p_ = nullptr;
};
