/*
 * Runs path lookup and the page check against small tables built in the test, covering the index
 * page's spellings, near misses and both errors.
 */
#include "assets/assets.h"

#include <gtest/gtest.h>

namespace gui::assets {
namespace {

TEST(Assets, FindAndCheck) {
  // Static because the table keeps only a span over this array.
  static const Asset items[] = {
      {"index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"assets/app.js", "text/javascript; charset=utf-8", "export {}"},
  };
  Table t(items);
  for (const char* page : {"", "/", "index.html", "/index.html", "//index.html"}) {
    SCOPED_TRACE(page);
    ASSERT_NE(t.Find(page), nullptr);
    EXPECT_EQ(t.Find(page)->data, "<!doctype html>");
  }
  ASSERT_NE(t.Find("/assets/app.js"), nullptr);
  EXPECT_EQ(t.Find("/assets/app.js")->mime, "text/javascript; charset=utf-8");
  // Paths match exactly: no folder index, no case folding, no resolving of "..", no search below
  // assets/.
  for (const char* missing : {"/assets/", "/Index.html", "/assets/../index.html", "/app.js"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(t.Find(missing), nullptr);
  }
  EXPECT_TRUE(Check(t, "frontend/dist").has_value());

  EXPECT_EQ(Check(Table(), "frontend/dist").error().message(),
            "frontend/dist: keine Seite eingebettet (frontend/ war beim Bauen nicht da)");
  // Not empty, so it passes the first check and fails on index.html.
  static const Asset noPage[] = {{"assets/app.js", "text/javascript", ""}};
  EXPECT_EQ(Check(Table(noPage), "frontend/dist").error().message(), "frontend/dist: index.html fehlt");
}

}  // namespace
}  // namespace gui::assets
