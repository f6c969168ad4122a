#pragma once
// A failed step's ready answer (lib::http::Outcome) as status and body, so
// that tests can compare it and print it.
#include <ostream>
#include <string>

#include "lib/http/message.hpp"

namespace qvn_test {

struct Answer {
    int status = 500;
    std::string text;
    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " " << a.text; }
};

template <class T>
Answer answer_of(const lib::http::Outcome<T>& outcome) {
    return Answer{outcome.response().status, outcome.response().body};
}

}  // namespace qvn_test
