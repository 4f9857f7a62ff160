#pragma once
// The what() text of the exception of type E that f throws, or "<no exception>".

#include <string>

template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}
