/*
 * Checks the JSON that CatalogSnapshot renders: fixed service fields, then one object per topic in
 * insertion order, with a nested qos object. The cases cover an empty topic list, escaping of
 * quotes, backslashes, newlines and control bytes, and negative history depths down to the
 * smallest 32-bit value.
 */
#include "admin/catalog.hpp"

#include <gtest/gtest.h>

namespace kelvane::admin {
namespace {

TEST(Catalog, WithoutTopics) {
  EXPECT_EQ(CatalogSnapshot{}.render_json(),
            R"({"service":"kelvane-ws-bridged","version":"1.0.0-rc.1","topics":[]})");
}

TEST(Catalog, TopicsInConfigurationOrderWithEscapes) {
  CatalogSnapshot catalog;
  // Initializer fields follow the rendered keys in order: name, type, direction, ws_path,
  // reliability, durability and history depth.
  catalog.topics.push_back({"sen\"sor\x01", "", "in", "/topics/sensor", "", "", 0});
  catalog.topics.push_back({"z::Cmd", "pkg::Cmd", "bidir", "/c\\d\n", "reliable", "transient_local", -3});
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int; it must render
  // as -2147483648.
  catalog.topics.push_back({"m", "", "in", "/m", "", "", -2147483647 - 1});
  EXPECT_EQ(catalog.render_json(),
            R"({"service":"kelvane-ws-bridged","version":"1.0.0-rc.1","topics":[)"
            R"({"name":"sen\"sor\u0001","type":"","direction":"in","ws_path":"/topics/sensor",)"
            R"("qos":{"reliability":"","durability":"","history_depth":0}},)"
            R"({"name":"z::Cmd","type":"pkg::Cmd","direction":"bidir","ws_path":"/c\\d\n",)"
            R"("qos":{"reliability":"reliable","durability":"transient_local","history_depth":-3}},)"
            R"({"name":"m","type":"","direction":"in","ws_path":"/m",)"
            R"("qos":{"reliability":"","durability":"","history_depth":-2147483648}}]})");
}

}  // namespace
}  // namespace kelvane::admin
