#pragma once
// Runs `call` and hands back the exception object it threw by pointer (as the socket layer
// throws its exceptions, leaving the object to the catcher), now owned by the result; null
// when it threw none. Exceptions of other types pass through.
#include <memory>

namespace testsupport {

template <typename E, typename F>
std::unique_ptr<E> Thrown(F call) {
    try {
        call();
    } catch (E* error) {
        return std::unique_ptr<E>(error);
    }
    return nullptr;
}

}  // namespace testsupport
