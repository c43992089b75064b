// The shared arithmetic of progress and sectors.
#include <gtest/gtest.h>

#include <cstdint>

#include "writer/disk_vocabulary.h"

namespace kelvo {
namespace {

TEST(progressPercent, truncatesTheProductOfTheQuotient) {
  struct row {
    std::int64_t done, total;
    int want;
  };
  // The division comes first, in floating point: 29/100 is stored just under 0.29, so times 100 it
  // gives 28.99… and truncates to 28. One byte short of 2^40 must still show 99.
  for (auto [done, total, want] :
       {row{29, 100, 28}, row{57, 100, 56}, row{100, 100, 100}, row{0, 100, 0}, row{1, 3, 33}, row{2, 3, 66},
        row{(1LL << 40) - 1, 1LL << 40, 99}, row{4LL << 30, 16LL << 30, 25}}) {
    EXPECT_EQ(progressPercent(done, total), want) << done << "/" << total;
  }
}

TEST(roundUpTo, givesWholeSectors) {
  struct row {
    std::int64_t n, unit, want;
  };
  // An exact multiple stays as it is, while 513 takes a second sector.
  for (auto [n, unit, want] : {row{0, 512, 0}, row{1, 512, 512}, row{512, 512, 512}, row{513, 512, 1024}, row{7, 1, 7},
                               row{4097, 4096, 8192}}) {
    EXPECT_EQ(roundUpTo(n, unit), want) << n << " in units of " << unit;
  }
}

}  // namespace
}  // namespace kelvo
