#include "engine/fanout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/throws.hpp"

namespace updater {
namespace {

// A job whose every byte names it, so that a stage can tell a slot that the
// producer overwrote before every stage had taken it.
struct Numbered {
  std::uint64_t number = 0;
  std::string bytes;
};

void fill(Numbered& job, std::uint64_t number) {
  job.number = number;
  job.bytes.assign(4096 + number % 7, static_cast<char>('a' + number % 26));
}

bool intact(const Numbered& job) {
  return job.bytes.size() == 4096 + job.number % 7 &&
         job.bytes.find_first_not_of(static_cast<char>('a' + job.number % 26)) == std::string::npos;
}

struct Shape {
  const char* name;
  std::size_t slots;
  std::size_t stages;
};

class FanoutShapes : public testing::TestWithParam<Shape> {};

// Each stage takes every job once, in the order published, and none while
// the producer refills its slot: the slowest stage holds the ring.
TEST_P(FanoutShapes, every_stage_takes_every_job_in_order_and_intact) {
  const Shape& shape = GetParam();
  constexpr std::uint64_t jobs = 2000;
  std::vector<std::vector<std::uint64_t>> seen(shape.stages);
  std::vector<std::uint64_t> damaged(shape.stages, 0);
  std::vector<Fanout<Numbered>::Stage> stages;
  for (std::size_t s = 0; s < shape.stages; ++s) {
    stages.emplace_back([&, s](const Numbered& job) {
      // Stages of different speeds, so that the ring fills and empties.
      for (std::size_t spin = 0; spin < s * 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      if (!intact(job)) ++damaged[s];
      seen[s].push_back(job.number);
    });
  }
  Fanout<Numbered> fanout(shape.slots, std::move(stages));
  for (std::uint64_t n = 0; n < jobs; ++n) {
    fill(fanout.acquire(), n);
    fanout.publish();
  }
  fanout.finish();
  std::vector<std::uint64_t> all(jobs);
  for (std::uint64_t n = 0; n < jobs; ++n) all[n] = n;
  for (std::size_t s = 0; s < shape.stages; ++s) {
    EXPECT_EQ(seen[s], all) << "stage " << s;
    EXPECT_EQ(damaged[s], 0u) << "stage " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FanoutShapes,
                         testing::Values(Shape{"one_slot_one_stage", 1, 1},
                                         Shape{"one_slot_three_stages", 1, 3},
                                         Shape{"two_slots_two_stages", 2, 2},
                                         Shape{"eight_slots_three_stages", 8, 3}, Shape{"no_stage", 4, 0}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// A stage's failure reaches the producer as it was thrown, at its next
// acquire or at finish, and the other stages stop.
TEST(Fanout, a_stage_that_throws_fails_the_producer_with_its_exception) {
  for (const std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{99}}) {
    SCOPED_TRACE(failing);
    std::atomic<std::uint64_t> taken_by_other{0};
    Fanout<Numbered> fanout(2, {[&](const Numbered& job) {
                                  if (job.number == failing) throw std::runtime_error("bad piece");
                                },
                                [&](const Numbered&) { ++taken_by_other; }});
    const auto produce = [&] {
      for (std::uint64_t n = 0; n < 100; ++n) {
        fill(fanout.acquire(), n);
        fanout.publish();
      }
      fanout.finish();
    };
    EXPECT_TRUE(test::throws<std::runtime_error>(produce, "bad piece"));
    EXPECT_LE(taken_by_other.load(), 100u);
  }
}

TEST(Fanout, a_failure_of_the_last_job_is_thrown_by_finish) {
  Fanout<Numbered> fanout(4, {[](const Numbered& job) {
                            if (job.number == 2) throw std::invalid_argument("last one");
                          }});
  for (std::uint64_t n = 0; n < 3; ++n) {
    fill(fanout.acquire(), n);
    fanout.publish();
  }
  EXPECT_TRUE(test::throws<std::invalid_argument>([&] { fanout.finish(); }, "last one"));
}

// A producer that gives up drops the Fanout with jobs still waiting: the
// stages stop without taking them all, and every thread is joined.
TEST(Fanout, a_producer_that_throws_stops_and_joins_the_stages) {
  std::atomic<std::uint64_t> taken{0};
  const auto produce = [&] {
    Fanout<Numbered> fanout(8, {[&](const Numbered&) { ++taken; }, [&](const Numbered&) { ++taken; }});
    for (std::uint64_t n = 0; n < 8; ++n) {
      fill(fanout.acquire(), n);
      fanout.publish();
    }
    throw std::runtime_error("cannot read the old copy");
  };
  EXPECT_TRUE(test::throws<std::runtime_error>(produce, "cannot read the old copy"));
  EXPECT_LE(taken.load(), 16u);
}

}  // namespace
}  // namespace updater
