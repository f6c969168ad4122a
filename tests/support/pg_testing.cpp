// The PostgreSQL server of lib/pg's tests: the test run's server.
#include "lib/pg/test_support.hpp"
#include "tests/support/servers.hpp"

namespace lib::pg::testing {

std::string server_uri(std::string_view database) { return qvn_test::pg().uri(database); }

}  // namespace lib::pg::testing
