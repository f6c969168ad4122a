#pragma once
// Counts the heap allocations of the binary that links qvn_alloc_count: it
// replaces the global operator new and delete (a relaxed atomic increment per
// allocation), for tests and benchmarks that bound allocations.
//
//   const long before = qvn_test::allocations();
//   work();
//   EXPECT_EQ(qvn_test::allocations() - before, 1);
namespace qvn_test {

// Allocations made so far by the whole process.
long allocations() noexcept;

}  // namespace qvn_test
