/*
 * Tests the path from a model id to a written image file, plus the display line and the provenance
 * marks. File tests work in a temporary folder, and the marking test uses a capturing console so
 * that warnings can be compared as text. Images are generated in memory by the fake encoder.
 */
#include <gtest/gtest.h>

#include "fixtures_test.h"
#include "runner/runner.h"

namespace runner {
namespace {

using testutil::TempDir;

TEST(OutputNameTest, ModelIdUnderscoreSeconds) {
  EXPECT_EQ(OutputName("sd-turbo", 1700000000), "sd-turbo_1700000000.png");
  auto p = outputPath("out/dir", "wan2.1-t2v-1.3b", 5);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->string(), "out/dir/wan2.1-t2v-1.3b_5.png");
  // An empty folder must give the bare name, without a leading "./".
  auto bare = outputPath("", "m", 5);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->string(), "m_5.png");
}

TEST(OutputNameTest, IdLeadingOutsideTheFolderIsRefused) {
  // The first id climbs out with "..", the second is absolute and would replace the folder in a
  // plain path join.
  for (const char* id : {"../escape", "/abs/olute"}) {
    auto p = outputPath("out", id, 5);
    EXPECT_FALSE(p.has_value()) << id;
  }
}

TEST(CreateOutputFileTest, NeverReplacesAnExistingImage) {
  TempDir tmp;
  fs::path want = tmp / "m_5.png";
  tmp.Write("m_5.png", "first");
  tmp.Write("m_5_1.png", "second");
  // m_5.png and m_5_1.png are taken, so the tries with n = 0 and n = 1 fail and n = 2 creates
  // m_5_2.png.
  auto p = createOutputFile(want, "third");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, tmp / "m_5_2.png");
  EXPECT_EQ(testutil::ReadAll(tmp / "m_5.png"), "first");
  EXPECT_EQ(testutil::ReadAll(tmp / "m_5_1.png"), "second");
  EXPECT_EQ(testutil::ReadAll(*p), "third");

  auto fresh = createOutputFile(tmp / "n_5.png", "x");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, tmp / "n_5.png");
}

TEST(CreateOutputFileTest, MissingFolderIsAnError) {
  TempDir tmp;
  // Parent folders are not created, and this error is not "file exists", so the first try already
  // ends the loop.
  auto p = createOutputFile(tmp / "no/such/m_5.png", "x");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("no such file or directory"), std::string::npos) << p.error().message();
}

TEST(ShellJoinTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-m", "models/a.gguf", "--steps", "20"}, "-m models/a.gguf --steps 20"},
      {{"-p", "a red fox"}, "-p \"a red fox\""},
      {{"-p", ""}, "-p "},
      {{"-p", "say \"hi\""}, "-p \"say \\\"hi\\\"\""},
      {{"-o", "C:\\out\\x.png"}, "-o \"C:\\out\\x.png\""},  // backslashes are not doubled
      {{"it's"}, "\"it's\""},
      {{"tab\there", "line\nbreak"}, "\"tab\there\" \"line\nbreak\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shellJoin(c.args), c.want);
}

TEST(MarkImageTest, MarksPNGAndKeepsOtherDataWithAWarning) {
  auto cap = std::make_shared<testing::Captured>();
  Console con = testing::CapturingConsole(cap);
  GenerateRequest req;
  req.Model.ID = "sd-turbo";
  std::string png = fake::EncodePNG(64, 64, 1, "parameters text");

  std::string marked = markImage(png, req, con);
  EXPECT_TRUE(testing::IsMarkedPNG(marked, "sd-turbo"));
  EXPECT_NE(marked.find("VELK SD 0.6.0"), std::string::npos);
  // The search is case-sensitive: this lower-case "t" does not match the composite form, which has
  // "WithTrained".
  EXPECT_NE(marked.find("trainedAlgorithmicMedia"), std::string::npos);
  EXPECT_EQ(marked.find("compositeWith"), std::string::npos);
  EXPECT_EQ(cap->err, "");

  // An input image is what switches the mark to the composite form.
  req.InputImage = "in.png";
  EXPECT_NE(markImage(png, req, con).find("compositeWithTrainedAlgorithmicMedia"), std::string::npos);

  std::string text = "this is not a PNG image\n";
  EXPECT_EQ(markImage(text, req, con), text);
  // The console appends, so comparing the whole text also proves that the composite call above
  // wrote no warning and that this one wrote exactly one.
  EXPECT_EQ(cap->err, "warning: image not marked as AI-generated: provenance: weder PNG noch WebM\n");
}

}  // namespace
}  // namespace runner
