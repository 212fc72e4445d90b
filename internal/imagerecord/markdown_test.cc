/*
 * Checks the record text and the base name as results of their arguments alone, without writing
 * files. Two tests compare a whole record in German and English, which fixes the order of sections
 * and the blank lines between them; most others vary one aspect and look for whole lines or
 * sections in the result. The shared sample record and the fixed time carry their own UTC offset,
 * so the expected texts do not depend on the clock or zone of the machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "imagerecord/internal.h"

namespace imagerecord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2025-03-14 09:30:05 in a zone one hour east of UTC.
LocalTime march14() {
  using namespace std::chrono;
  // The stored moment is 08:30:05 UTC; with the offset of 1h it shows as 09:30:05.
  return LocalTime{sys_days(year(2025) / 3 / 14) + 8h + 30min + 5s, 1h};
}

// Fills the optional texts but leaves sources and video fields empty. Prompt, negative prompt and
// layout have blanks or line breaks around them, so comparing a whole record covers the trimming
// as well.
GenerationRecord sample() {
  GenerationRecord r;
  r.PromptText = "  Ein Fuchs im Schnee, Aquarell\nweiches Licht  \r\n";
  r.UsedModel = "flux/dev:q8";
  r.UsedProfile = "cuda-12gb";
  r.PixelWidth = 1024;
  r.PixelHeight = 768;
  r.StepCount = 8;
  r.UsedSeed = 42;
  r.ComputeTime = 12340ms;
  r.CreatedTime = march14();
  r.AppVersion = "0.6.0";
  r.PeakUsage = "GPU 97 %, VRAM 10,2 GB";
  r.RequestedBy = "gui";
  r.NegativeText = " unscharf\nText ";
  r.LayoutJSON = "\n{\"summary\":{\"caption\":\"Fuchs\"}}\n";
  return r;
}

// The title is the first prompt line only, while the quote holds both. The line break in the
// negative prompt has become a space, and 12340 ms are rounded to "12,3 s".
TEST(Markdown, GermanRecordOfAGeneration) {
  EXPECT_EQ(Markdown("2025-03-14_093005_flux-dev-q8_42.png", "de", sample()),
            R"(# Ein Fuchs im Schnee, Aquarell

![2025-03-14_093005_flux-dev-q8_42.png](2025-03-14_093005_flux-dev-q8_42.png)

## Prompt

> Ein Fuchs im Schnee, Aquarell
> weiches Licht

## Negativer Prompt

> unscharf Text

## Layout

```json
{"summary":{"caption":"Fuchs"}}
```

| Angaben | |
|---|---|
| Modell | flux/dev:q8 |
| Größe | 1024 × 768 |
| Schritte | 8 |
| Seed | 42 |
| Rechenzeit | 12,3 s |
| Auslastung (Höchstwerte) | GPU 97 %, VRAM 10,2 GB |
| Erstellt | 2025-03-14 09:30:05 |
| Angefordert von | gui |
| Hardware-Profil | cuda-12gb |
| VELK SD | 0.6.0 |

Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.
)");
}

// Only labels, the closing sentence and computed numbers follow the language. The peak usage is
// the caller's text and keeps its "10,2" beside a compute time of "12.3 s".
TEST(Markdown, EnglishRecordOfAGeneration) {
  EXPECT_EQ(Markdown("a.png", "en", sample()),
            R"(# Ein Fuchs im Schnee, Aquarell

![a.png](a.png)

## Prompt

> Ein Fuchs im Schnee, Aquarell
> weiches Licht

## Negative prompt

> unscharf Text

## Layout

```json
{"summary":{"caption":"Fuchs"}}
```

| Details | |
|---|---|
| Model | flux/dev:q8 |
| Size | 1024 × 768 |
| Steps | 8 |
| Seed | 42 |
| Compute time | 12.3 s |
| Peak usage | GPU 97 %, VRAM 10,2 GB |
| Created | 2025-03-14 09:30:05 |
| Requested by | gui |
| Hardware profile | cuda-12gb |
| VELK SD | 0.6.0 |

The same prompt, model, size and seed produce this image again.
)");
}

// Shows which parts stay when nothing is set: title, prompt heading with one empty quote line, and
// the rows for size, steps, seed, compute time and creation time. The empty language gives German.
TEST(Markdown, MinimalRecordLeavesOutWhatIsEmpty) {
  GenerationRecord r;
  r.CreatedTime = march14();
  EXPECT_EQ(Markdown("", "", r),
            "# VELK SD\n"
            "\n"
            "## Prompt\n"
            "\n"
            "> \n"
            "\n"
            "| Angaben | |\n"
            "|---|---|\n"
            "| Größe | 0 × 0 |\n"
            "| Schritte | Vorgabe des Modells |\n"
            "| Seed | 0 |\n"
            "| Rechenzeit | 0,0 s |\n"
            "| Erstellt | 2025-03-14 09:30:05 |\n"
            "\n"
            "Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.\n");
}

// A frame count above 0 turns the image line into a link, adds the length row between size and
// steps (33 / 16 = 2.0625, rounded to 2.1) and selects the video sentence.
TEST(Markdown, VideoRecordHasPlayLinkLengthAndVideoSentence) {
  GenerationRecord r = sample();
  r.LayoutJSON.clear();
  r.NegativeText.clear();
  r.FrameCount = 33;
  r.FrameRate = 16;
  std::string de = Markdown("clip.webm", "de", r);
  EXPECT_THAT(de, HasSubstr("\n\n[▶ clip.webm](clip.webm)\n\n## Prompt\n"));
  EXPECT_THAT(de, HasSubstr("| Größe | 1024 × 768 |\n| Länge | 2,1 s (33 × 1/16 s) |\n| Schritte | 8 |\n"));
  EXPECT_TRUE(base::EndsWith(de,
                             "\n\nGleiches Startbild, gleicher Prompt, gleiches Modell, gleiche Größe, Länge und "
                             "gleicher Seed ergeben wieder dieses Video.\n"));
  std::string en = Markdown("clip.webm", "en", r);
  EXPECT_THAT(en, HasSubstr("| Length | 2.1 s (33 × 1/16 s) |\n"));
  EXPECT_TRUE(
      base::EndsWith(en, "The same start image, prompt, model, size, length and seed produce this video again.\n"));

  r.FrameRate = 0;  // no rate, no length row; still a video record
  EXPECT_THAT(Markdown("clip.webm", "en", r), Not(HasSubstr("Length")));
}

// Anything but the exact "en" is written in German, "EN" included. Step counts of 0 and -1 both
// mean the model's default, and 59960 ms round up to "60,0 s".
TEST(Markdown, LanguageAndNumbers) {
  struct Case {
    std::string lang;
    std::chrono::nanoseconds elapsed;
    int steps;
    std::string wantElapsed, wantSteps;
  } cases[] = {
      {"de", 12340ms, 0, "| Rechenzeit | 12,3 s |", "| Schritte | Vorgabe des Modells |"},
      {"en", 12340ms, 0, "| Compute time | 12.3 s |", "| Steps | model default |"},
      {"fr", 2500ms, -1, "| Rechenzeit | 2,5 s |", "| Schritte | Vorgabe des Modells |"},
      {"", 59960ms, 30, "| Rechenzeit | 60,0 s |", "| Schritte | 30 |"},
      {"EN", 100ms, 1, "| Rechenzeit | 0,1 s |", "| Schritte | 1 |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    GenerationRecord r;
    r.ComputeTime = c.elapsed;
    r.StepCount = c.steps;
    std::string md = Markdown("", c.lang, r);
    // The line breaks on both sides make this a match of the whole line, so a row with anything
    // before or after the wanted text fails.
    EXPECT_THAT(md, HasSubstr("\n" + c.wantElapsed + "\n"));
    EXPECT_THAT(md, HasSubstr("\n" + c.wantSteps + "\n"));
  }
}

TEST(Markdown, TitleIsTheFirstLineCutTo80Characters) {
  // Alternates "ä" and "b", ending on "ä" at index 80. That makes 81 characters in 122 bytes, and
  // 120 bytes for the first 80, so a cut counted in bytes would give a different title.
  std::string long81;
  for (int i = 0; i < 81; i++)
    long81 += i % 2 == 0 ? "ä" : "b";
  std::string first80 = long81.substr(0, long81.size() - 2);  // the last "ä" is two bytes
  struct Case {
    const char* name;
    std::string prompt;
    std::string wantTitle;
  } cases[] = {
      {"two lines, first too long", long81 + "\nsecond line", first80 + " …"},
      {"exactly 80", first80, first80},
      {"first line trimmed", "\n\n   hello  \t\nworld", "hello"},
      {"blank", " \n\t ", "VELK SD"},
      {"carriage returns", "\r\n first\r\nsecond", "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationRecord r;
    r.PromptText = c.prompt;
    std::string md = Markdown("", "de", r);
    EXPECT_EQ(md.substr(0, md.find('\n')), "# " + c.wantTitle);
  }
  // Only the title is shortened; the quoted prompt keeps all 81 characters and its second line.
  GenerationRecord r;
  r.PromptText = long81 + "\nsecond line";
  EXPECT_THAT(Markdown("", "de", r), HasSubstr("## Prompt\n\n> " + long81 + "\n> second line\n\n"));
}

// Carriage returns at a line's end are dropped, even two of them, and an empty line becomes "> ".
// Pipes, backticks and "#" are not escaped, since the quote already contains them.
TEST(Markdown, PromptLinesAreQuotedAsWritten) {
  GenerationRecord r;
  r.PromptText = "line one\r\r\n\nline | three with `code`\n```\n# not a heading";
  EXPECT_THAT(Markdown("", "de", r),
              HasSubstr("## Prompt\n\n> line one\n> \n> line | three with `code`\n> ```\n> # not a heading\n\n"));
}

// Without thumbnails the sources still give a table row and the sentence about editing. The row
// holds the names that are known, or the count when there are none, and goes through cell, so a
// pipe or line break in a name stays within its column.
TEST(Markdown, SourcesRowAndEditSentence) {
  struct Case {
    const char* name;
    std::vector<Source> sources;
    std::string wantRow;  // empty: no row
  } cases[] = {
      {"two without names", {Source{}, Source{}}, "| Vorlage(n) | 2 |"},
      {"named and unnamed",
       {Source{"a.png", "", "", ""}, Source{}, Source{"b c.jpg", "", "", ""}},
       "| Vorlage(n) | a.png, b c.jpg |"},
      {"pipe in a name", {Source{"a|b.png", "", "", ""}}, "| Vorlage(n) | a\\|b.png |"},
      {"line break in a name", {Source{"a\nb.png", "", "", ""}}, "| Vorlage(n) | a<br>b.png |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationRecord r;
    r.SourceImages = c.sources;
    std::string md = Markdown("x.png", "de", r);
    EXPECT_THAT(md, HasSubstr("\n" + c.wantRow + "\n"));
    EXPECT_THAT(md, Not(HasSubstr("## Vorlage(n)")));  // no thumbnails, no section
    EXPECT_TRUE(base::EndsWith(md,
                               "\nGleiche Vorlage, gleiche Anweisung, gleiches Modell, gleiche Größe und gleicher "
                               "Seed ergeben wieder dieses Bild.\n"));
  }
}

// The second source has no thumbnail, yet the third keeps its number. The third has no full image
// and is a plain preview. In the fourth, "?" and "#" must be escaped, as a URL would take them for
// the start of a query or fragment.
TEST(Markdown, SourcesSectionLinksThumbnailsAndFullImages) {
  GenerationRecord r;
  r.SourceImages = {
      Source{"photo 1.png", "", "sources/s_1.jpg", "photo 1.png"},
      Source{"broken.png", "", "", ""},
      Source{"", "", "sources/s_3.jpg", ""},
      Source{"ä,?#.png", "", "sources/s_4.jpg", "ä,?#.png"},
  };
  EXPECT_THAT(Markdown("", "en", r),
              HasSubstr("## Source image(s)\n\n"
                        "[![Source image(s) 1](sources/s_1.jpg)](photo%201.png) "
                        "![Source image(s) 3](sources/s_3.jpg) "
                        "[![Source image(s) 4](sources/s_4.jpg)](%C3%A4%2C%3F%23.png)\n\n| Details | |\n"));
}

// Whatever the texts hold, the record keeps its structure: the layout fence
// cannot be closed from inside and table rows stay single rows.
TEST(Markdown, StaysReadableWhateverTheTextsHold) {
  // The longest run of backticks in the layout is 4, so the fence has 5. The other fields cover
  // "|" and each kind of line break: "\n", "\r\n" and a lone "\r" all end as one "<br>".
  GenerationRecord r;
  r.LayoutJSON = "{\"caption\":\"a ``` b ```` c\"}";
  r.UsedModel = "evil | model\nname";
  r.PeakUsage = "GPU 1|2\r\nRAM";
  r.RequestedBy = "client\rname";
  r.UsedProfile = "p|";
  r.AppVersion = "1|2";
  std::string md = Markdown("", "en", r);
  EXPECT_THAT(md, HasSubstr("## Layout\n\n`````json\n{\"caption\":\"a ``` b ```` c\"}\n`````\n\n"));
  EXPECT_THAT(md, HasSubstr("\n| Model | evil \\| model<br>name |\n"));
  EXPECT_THAT(md, HasSubstr("\n| Peak usage | GPU 1\\|2<br>RAM |\n"));
  EXPECT_THAT(md, HasSubstr("\n| Requested by | client<br>name |\n"));
  EXPECT_THAT(md, HasSubstr("\n| Hardware profile | p\\| |\n"));
  EXPECT_THAT(md, HasSubstr("\n| VELK SD | 1\\|2 |\n"));
}

// A run of replaced bytes gives one "-": "a  b//c" has two runs, and the two bytes of "Ö" are one.
// "://" is all one run and gives "-", not the "bild" of an empty model. Dots stay but slashes do
// not, so "../up" becomes the single path component "..-up".
TEST(BaseName, FromTimeModelAndSeed) {
  struct Case {
    std::string model;
    long long seed;
    std::string want;
  } cases[] = {
      {"flux/dev:q8", 42, "2025-03-14_093005_flux-dev-q8_42"},
      {"", 42, "2025-03-14_093005_bild_42"},
      {"://", 1, "2025-03-14_093005_-_1"},
      {"a  b//c", -7, "2025-03-14_093005_a-b-c_-7"},
      {"Öl-Gemälde_v1.5", 0, "2025-03-14_093005_-l-Gem-lde_v1.5_0"},
      {"../up", 3, "2025-03-14_093005_..-up_3"},
  };
  for (const auto& c : cases) {
    GenerationRecord r;
    r.UsedModel = c.model;
    r.UsedSeed = c.seed;
    r.CreatedTime = march14();
    EXPECT_EQ(baseName(r), c.want) << c.model;
  }
}

TEST(BaseName, UsesTheClockOfTheRecordsZone) {
  using namespace std::chrono;
  GenerationRecord r;
  r.UsedModel = "m";
  // 23:59:59 UTC less 5 hours is 18:59:59 on the same day; with 2 hours added below it is 01:59:59
  // of the next day, here also the next year. File name and record agree because both go through
  // formatTime.
  r.CreatedTime = LocalTime{sys_days(year(2024) / 12 / 31) + 23h + 59min + 59s, -5h};
  EXPECT_EQ(baseName(r), "2024-12-31_185959_m_0");
  r.CreatedTime.utcOffset = 2h;
  EXPECT_EQ(baseName(r), "2025-01-01_015959_m_0");
  EXPECT_THAT(Markdown("", "de", r), HasSubstr("| Erstellt | 2025-01-01 01:59:59 |"));
}

}  // namespace
}  // namespace imagerecord
