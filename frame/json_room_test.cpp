#include "frame/json_room.h"

#include <gtest/gtest.h>

namespace vgf {
namespace {

using Json = nlohmann::ordered_json;

// The values keep their place and order, and are moved, not copied: the
// arrays they hold stay where they were.
TEST(ReserveMembers, MovesTheValuesIntoTheRoom) {
    Json doc = {{"b", Json::array({1, 2, 3})}, {"a", "x"}, {"c", {{"d", Json::array({4})}}}};
    const Json before = doc;
    const Json::array_t* held = doc["b"].get_ptr<const Json::array_t*>();
    reserve_members(doc, 40);
    EXPECT_EQ(doc, before);
    EXPECT_EQ(doc["b"].get_ptr<const Json::array_t*>(), held);
    const auto& members = doc.get_ref<const Json::object_t&>();
    EXPECT_GE(members.capacity(), 43u);
    // Members added within the room copy nothing either.
    for (int i = 0; i < 40; ++i) doc["k" + std::to_string(i)] = i;
    EXPECT_EQ(doc["b"].get_ptr<const Json::array_t*>(), held);
    EXPECT_EQ(doc.begin().key(), "b");

    Json list = Json::array({1});
    reserve_members(list, 5);
    EXPECT_EQ(list, Json::array({1}));
}

}  // namespace
}  // namespace vgf
