/*
 * Checks that a copied LmConfig compares equal and turns unequal when one bin count inside its
 * optional conditioner map changes.
 */
#include "model/config.h"

#include <gtest/gtest.h>

namespace zorvi {
namespace {

TEST(ConfigRecordsTest, RecordsCompareByValue) {
  LmConfig a;
  a.transformer.d_model = 64;
  a.conditioners.emplace();
  (*a.conditioners)["control"] = LutConfig{2, 8, {"also_good", "bad"}};
  LmConfig b = a;
  EXPECT_EQ(a, b);
  std::get<LutConfig>((*b.conditioners)["control"]).n_bins = 3;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zorvi
