#pragma once

#include "Error.h"

#include <cassert>
#include <utility>
#include <variant>

namespace kelpa {

// Failures travel as values: every operation that can fail returns a Result, also through co_await
// and across threads, so no exception ever crosses a coroutine or a thread boundary.
struct Failure {
    ErrorPtr error;
};

inline Failure failure(ErrorPtr error) {
    assert(error);
    return Failure{std::move(error)};
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    Result(Failure f) : m_value(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT: implicit by design

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& {
        assert(ok());
        return std::get<0>(m_value);
    }
    T& value() & {
        assert(ok());
        return std::get<0>(m_value);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_value));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const ErrorPtr& error() const {
        assert(!ok());
        return std::get<1>(m_value);
    }

private:
    std::variant<T, ErrorPtr> m_value;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : m_error(std::move(f.error)) {}  // NOLINT: implicit by design

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const ErrorPtr& error() const {
        assert(!ok());
        return m_error;
    }

private:
    ErrorPtr m_error;
};

}  // namespace kelpa
