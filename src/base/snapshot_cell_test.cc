#include "base/snapshot_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// Counts the values alive, and checks that a reader never sees one torn or
// freed.
struct Value {
  static inline std::atomic<int> alive{0};
  explicit Value(int n) : n(n), check(~n) { ++alive; }
  ~Value() {
    check = 0;
    --alive;
  }
  bool whole() const { return check == ~n; }
  const int n;
  int check;
};

TEST(SnapshotCellTest, ReadersKeepWhatTheyReadAndReplacedValuesGo) {
  {
    SnapshotCell<Value> cell(std::make_shared<const Value>(0));
    std::shared_ptr<const Value> held = cell.Load();
    cell.Store(std::make_shared<const Value>(1));
    EXPECT_EQ(held->n, 0);  // still valid after the replacement
    EXPECT_EQ(cell.Load()->n, 1);
    EXPECT_EQ(Value::alive.load(), 2);
    held.reset();
    EXPECT_EQ(Value::alive.load(), 1);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        int last = 0;
        while (!done.load()) {
          std::shared_ptr<const Value> v = cell.Load();
          // Values only move forward, and are whole while held.
          if (!v->whole() || v->n < last) ++bad;
          last = v->n;
          ++reads;
        }
      });
    }
    for (int i = 2; i <= 5000; ++i) cell.Store(std::make_shared<const Value>(i));
    while (reads.load() < 1000) std::this_thread::yield();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(cell.Load()->n, 5000);
    EXPECT_EQ(Value::alive.load(), 1);
  }
  EXPECT_EQ(Value::alive.load(), 0);
}

}  // namespace
}  // namespace zorvik
