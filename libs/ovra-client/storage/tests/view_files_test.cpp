// Listed protected views found inside one profile: a listed path is looked
// for at its place under the profile's view directory, and nothing outside
// that directory is touched, whatever the list says.
#include <optional>
#include <string>

#include "ovra/client/view_files.h"
#include "storage_support.h"

namespace {

using namespace storage_test;
using namespace ovra_client;

constexpr const char* kId = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";

TEST(ViewFiles, APlaceIsThePartUnderTheLastViewDirectory) {
  const fs::path view_dir = "/home/u/profile/tmp/view";
  struct Row {
    std::string listed;
    std::optional<std::string> place;
  };
  const Row rows[] = {
      {"/home/u/profile/tmp/view/" + std::string(kId) + "/photo.png", std::string(kId) + "/photo.png"},
      // Another directory, as after a copy or a move.
      {"/mnt/old/profile/tmp/view/" + std::string(kId) + "/photo.png", std::string(kId) + "/photo.png"},
      {"/srv/view/profile/tmp/view/" + std::string(kId) + "/a", std::string(kId) + "/a"},
      // A file may be called "view"; its directory is the one that counts.
      {"/p/tmp/view/" + std::string(kId) + "/view", std::string(kId) + "/view"},
      {"/p/tmp/view/plain", "plain"},
      {"view/a", "a"},
      {"/etc/passwd", std::nullopt},
      {"/p/tmp/view", std::nullopt},
      {"/p/tmp/view/", std::nullopt},
      {"/p/tmp/view/" + std::string(kId) + "/../../../../etc/passwd", std::nullopt},
      {"/p/tmp/view/../passwd", std::nullopt},
      {"/p/tmp/view/./a", std::nullopt},
      {"/p/tmp/view//a", "a"},  // the empty name between two slashes is no name
      {"keep-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.listed);
    const auto place = view_place(view_dir, ProtectedView{r.listed, 0});
    ASSERT_EQ(place.has_value(), r.place.has_value());
    if (place) {
      EXPECT_EQ(place->string(), *r.place);
    }
  }
}

// A profile's tmp/view with one view, and a file outside it that a crafted
// list may name.
class ViewDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(view_dir_ / kId);
    write_all(view(), "plaintext");
    fs::create_directories(outside_ / kId);
    write_all(outside_ / kId / "photo.png", "someone else's");
    write_all(outside_ / "victim", "someone else's");
  }
  fs::path view() const { return view_dir_ / kId / "photo.png"; }

  TempDir dir_;
  const fs::path view_dir_ = dir_ / "profile/tmp/view";
  const fs::path outside_ = dir_ / "elsewhere";
};

TEST_F(ViewDir, AViewListedUnderAnotherDirectoryIsDeletedHereOnly) {
  // Listed by the path of the profile it was copied from.
  const ProtectedView v{(dir_ / "original/tmp/view" / kId / "photo.png").string(), 0};
  fs::create_directories(dir_ / "original/tmp/view" / kId);
  write_all(dir_ / "original/tmp/view" / kId / "photo.png", "the original's");
  EXPECT_FALSE(view_file_gone(view_dir_, v));
  EXPECT_TRUE(remove_view_file(view_dir_, v));
  EXPECT_FALSE(fs::exists(view()));
  EXPECT_TRUE(view_file_gone(view_dir_, v));
  EXPECT_EQ(read_all(dir_ / "original/tmp/view" / kId / "photo.png"), "the original's");
  EXPECT_TRUE(remove_view_file(view_dir_, v));  // gone already
}

TEST_F(ViewDir, NothingOutsideTheViewDirectoryIsTouched) {
  const std::string victim = (outside_ / "victim").string();
  const ProtectedView crafted[] = {
      {victim, 0},
      {(view_dir_ / kId / ".." / ".." / ".." / ".." / "elsewhere" / "victim").string(), 0},
      {(view_dir_ / "..").string(), 0},
      {"victim", 0},
  };
  for (const ProtectedView& v : crafted) {
    SCOPED_TRACE(v.path);
    EXPECT_TRUE(view_file_gone(view_dir_, v));  // names nothing of this profile
    EXPECT_TRUE(remove_view_file(view_dir_, v));
    EXPECT_EQ(read_all(outside_ / "victim"), "someone else's");
  }
  EXPECT_EQ(read_all(view()), "plaintext");
}

TEST_F(ViewDir, LinksOnTheWayAreNeverFollowed) {
  const ProtectedView v{view().string(), 0};
  // The view's own directory a link to another one holding a file of the
  // same name.
  fs::remove_all(view_dir_ / kId);
  fs::create_directory_symlink(outside_ / kId, view_dir_ / kId);
  EXPECT_TRUE(view_file_gone(view_dir_, v));
  EXPECT_TRUE(remove_view_file(view_dir_, v));
  EXPECT_TRUE(fs::exists(outside_ / kId / "photo.png"));

  // "tmp" a link: neither a file under it nor the view directory goes.
  const fs::path tmp = view_dir_.parent_path();
  fs::remove_all(tmp);
  fs::create_directories(outside_ / "tmp/view" / kId);
  write_all(outside_ / "tmp/view" / kId / "photo.png", "someone else's");
  fs::create_directory_symlink(outside_ / "tmp", tmp);
  EXPECT_TRUE(view_file_gone(view_dir_, v));
  EXPECT_TRUE(remove_view_file(view_dir_, v));
  remove_view_dir(view_dir_);
  EXPECT_TRUE(fs::exists(outside_ / "tmp/view" / kId / "photo.png"));

  // The view file itself a link: the link goes, not what it names.
  fs::remove(tmp);
  fs::create_directories(view_dir_ / kId);
  fs::create_symlink(outside_ / "victim", view());
  EXPECT_FALSE(view_file_gone(view_dir_, v));
  EXPECT_TRUE(remove_view_file(view_dir_, v));
  EXPECT_FALSE(fs::is_symlink(view()));
  EXPECT_EQ(read_all(outside_ / "victim"), "someone else's");
}

TEST_F(ViewDir, ADirectoryWithSomethingInItStays) {
  const fs::path stuck = view_dir_ / kId / "stuck";
  fs::create_directories(stuck / "inside");
  const ProtectedView v{stuck.string(), 0};
  EXPECT_FALSE(remove_view_file(view_dir_, v));
  EXPECT_FALSE(view_file_gone(view_dir_, v));
  fs::remove(stuck / "inside");
  EXPECT_TRUE(remove_view_file(view_dir_, v));  // empty now
  EXPECT_FALSE(fs::exists(stuck));
  remove_view_dir(view_dir_);
  EXPECT_FALSE(fs::exists(view_dir_));
  EXPECT_TRUE(fs::exists(view_dir_.parent_path()));
}

}  // namespace
