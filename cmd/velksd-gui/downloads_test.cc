/*
 * Runs downloads end to end: a test sets up routes on a local HTTP server, a catalogue and perhaps
 * files already in place, starts the download through the app, and judges it by the events in
 * sink_, the files in the models folder and the row the model list shows. The transfer runs on a
 * worker thread, so a test waits for an event or a byte count before it checks what depends on it.
 * Routes, catalogue and options have to stand before StartDownload. A stalled route holds a
 * transfer in mid-body, which lets a test cancel, compete with or shut down a download at a known
 * point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "app.h"
#include "base/codec.h"
#include "base/strings.h"
#include "downloader/downloader.h"
#include "models_fixture.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

base::Json entry(const std::string& id, const std::string& file, const std::string& url) {
  return base::Json{{"id", id}, {"name", id}, {"file_name", file}, {"hf_url", url}, {"enabled", true}};
}

class Download : public ModelsFixture {
 protected:
  // The error of the model's download, once it ended with one.
  std::string failure(const std::string& id) {
    // Waits for the first error event of any model. The text returned is that of the earliest
    // error with this id, so a test that fails the same model several times has to read the newest
    // event itself.
    EXPECT_TRUE(waitFor("model:download:error"));
    for (const base::Json& e : sink_.Of("model:download:error")) {
      if (e["id"] == id) return e["error"];
    }
    // Reached when only other models failed; the empty text then fails the caller's comparison.
    return "";
  }
  // The download has left the table: the list shows it idle and a cancel
  // finds nothing.
  void expectGone(const std::string& id) {
    // Holds right after the end event without further waiting, because the worker leaves the table
    // before it reports the end.
    EXPECT_FALSE(row(id).downloading);
    EXPECT_EQ(app_->CancelDownload(id).error().message(), "kein aktiver Download fuer " + id);
  }
};

TEST_F(Download, FetchesTheMissingFilesThenReportsDone) {
  // 3 << 20 is 3145728 bytes.
  const int64_t big = 3 << 20;
  const std::string sum = httptest::PatternSha256(big);
  // The main file behind two redirects across host names, its digest only on
  // the first hop; the VAE answered with 203; the LLM is there already.
  httptest::Route hop;
  // The first hop carries the digest in quotes, the form of an ETag; the later hop and the body
  // itself carry none. The check therefore has to remember the digest across both redirects.
  hop.Status = 302;
  hop.Headers = {{"Location", srv_.URL("/hop2", "cdn.test")}, {"X-Linked-Etag", "\"" + sum + "\""}};
  srv_.Handle("/org/m/resolve/main/m.gguf", hop);
  srv_.Redirect("/hop2", srv_.URL("/blob", "cdn.test"), 307);
  serve("/blob", big);
  httptest::Route vae = httptest::WithBody("vae-bytes");
  vae.Status = 203;
  srv_.Handle("/vae.bin", vae);
  base::Json m = entry("m", "m.gguf", srv_.URL("/org/m/resolve/main/m.gguf", "hf.test"));
  // Gives three kinds of extra file: one to fetch, one already present and one that cannot be
  // fetched. Only m.gguf and vae.bin should cause transfers.
  m.update({{"vae_file", "vae.bin"},
            {"vae_url", url("/vae.bin")},
            {"llm_file", "llm.gguf"},
            {"llm_url", url("/llm.gguf")},
            {"tokenizer_file", "tok.json"}});  // no address: stays missing
  catalogue({m});
  have("llm.gguf");
  DownloadOptions o;
  // Maps both invented host names to the test server, so the redirects really change the host
  // while no outside name is looked up.
  o.Transfer.Resolve = srv_.Resolve({"hf.test", "cdn.test"});
  options(o);

  // The page's next look, the moment it hears of the end.
  std::atomic<bool> idleAtDone{false};
  std::atomic<bool> restartTaken{false};
  std::atomic<int> dones{0};
  // Looks at the list and starts the model again from inside the done event. This works only if
  // the id has left the table before the event goes out; otherwise the restart would answer
  // "Download laeuft bereits".
  sink_.on = [&](std::string_view name, const std::optional<base::Json>&) {
    // Only the first done acts. The restart ends with a done of its own, and without the counter
    // each one would start the next.
    if (name != "model:download:done" || dones++ > 0) return;
    idleAtDone = !row("m").downloading;
    restartTaken = app_->StartDownload("m").has_value();
  };
  ASSERT_TRUE(app_->StartDownload("m"));
  // The restart finds nothing to fetch; after its change no event comes.
  ASSERT_TRUE(waitFor("models:changed", 2));

  EXPECT_TRUE(idleAtDone);
  EXPECT_TRUE(restartTaken);
  EXPECT_EQ(sink_.Count("model:download:error"), 0u);
  EXPECT_EQ(testutil::ReadAll(models() / "m.gguf"), httptest::PatternBody(big));
  EXPECT_EQ(testutil::ReadAll(models() / "vae.bin"), "vae-bytes");
  EXPECT_THAT(filesInModels(), ElementsAre("llm.gguf", "m.gguf", "vae.bin"));  // no temporary file
  // The mask keeps just the nine permission bits, leaving out set-id and sticky bits.
  EXPECT_EQ(fs::status(models() / "m.gguf").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(srv_.Count("/llm.gguf"), 0u);  // present: neither probed nor fetched

  // One final event a file (the limit is an hour here), then done.
  std::vector<std::string> names = sink_.Names();
  // Keeps the events up to the first done; what follows belongs to the change notice and the
  // restart. Were there fewer than three, resize would pad with empty names and the comparison
  // would fail.
  names.resize(3);
  EXPECT_THAT(names, ElementsAre("model:download:progress", "model:download:progress", "model:download:done"));
  // "vae-bytes" has 9 bytes, so the plan is 3145728 + 9 = 3145737. The present LLM file and the
  // tokenizer without an address add nothing.
  const int64_t planned = big + 9;
  auto progress = sink_.Of("model:download:progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(base::WriteJSON(progress[0]), base::WriteJSON(base::Json{{"id", "m"},
                                                                     {"file", "m.gguf"},
                                                                     {"downloaded", big},
                                                                     {"total", big},
                                                                     {"overall", big},
                                                                     {"overallTotal", planned}}));
  // downloaded and total start anew with each file, while overall carries the finished ones along:
  // 3145728 from m.gguf plus 9.
  EXPECT_EQ(base::WriteJSON(progress[1]), base::WriteJSON(base::Json{{"id", "m"},
                                                                     {"file", "vae.bin"},
                                                                     {"downloaded", 9},
                                                                     {"total", 9},
                                                                     {"overall", big + 9},
                                                                     {"overallTotal", planned}}));
  EXPECT_EQ(base::WriteJSON(sink_.Of("models:changed")[0]), R"({"reason":"download","id":"m"})");
  EXPECT_FALSE(row("m").downloaded);  // the tokenizer has no address
}

TEST_F(Download, ProgressWhileAFileArrives) {
  // 65536 bytes in chunks of 4096 make 16 chunks with pauses between them, enough for several
  // progress events once the limit on their rate is off.
  httptest::Route slow;
  slow.Size = 64 * 1024;
  slow.ChunkSize = 4096;
  slow.ChunkDelay = 2ms;
  slow.NoLength = true;
  srv_.Handle("/m.gguf", slow);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  DownloadOptions o;
  // Zero lifts the limit on how often progress is reported; otherwise only the final event of the
  // file might come.
  o.ProgressEvery = 0ms;
  options(o);
  ASSERT_TRUE(app_->StartDownload("m"));
  ASSERT_TRUE(waitFor("model:download:done"));
  auto progress = sink_.Of("model:download:progress");
  ASSERT_GE(progress.size(), 3u);
  int64_t last = 0;
  for (const base::Json& p : progress) {
    EXPECT_EQ(p["total"], -1);  // no length announced
    // Equal values are allowed, since the final event may repeat the last count; a step back is
    // not.
    EXPECT_GE(p["downloaded"].get<int64_t>(), last);
    last = p["downloaded"];
  }
  EXPECT_EQ(last, 64 * 1024);
}

TEST_F(Download, RefusedOrBadAnswersLeaveNothingBehind) {
  httptest::Route empty;
  empty.NoLength = true;
  httptest::Route announcedEmpty = httptest::WithBody("");
  httptest::Route shortBody;
  shortBody.Size = 1000;
  // Announces 5000 bytes but sends 1000, so the connection ends before the promised length.
  shortBody.AnnouncedLength = 5000;
  httptest::Route notModified = httptest::WithStatus(304);
  httptest::Route corrupt = httptest::WithBody("bytes", {{"X-Linked-Etag", std::string(64, 'a')}});
  // The digest announced on a redirect answer binds the body behind it.
  httptest::Route corruptHop;
  corruptHop.Status = 302;
  corruptHop.Headers = {{"Location", url("/f/body")}, {"X-Linked-Etag", std::string(64, 'b')}};
  srv_.Handle("/f/body", httptest::WithBody("bytes"));
  struct Case {
    std::string name;
    httptest::Route route;
    // Compared as a prefix. The empty text of "cut short" matches any message, so that case only
    // demands that an error comes and nothing stays behind.
    std::string want;  // the error text, or a part of it
  } cases[] = {
      {"304", notModified, "HTTP 304 von " + url("/f/m.gguf")},
      {"no redirect target", httptest::WithStatus(302), "HTTP 302 von " + url("/f/m.gguf")},
      {"404", httptest::WithStatus(404), "Datei nicht gefunden (HTTP 404): " + url("/f/m.gguf")},
      {"403", httptest::WithStatus(403), "Zugriff verweigert (HTTP 403)"},
      {"empty without a length", empty, "m.gguf: Download unvollstaendig: 0 Bytes erhalten"},
      {"empty with length 0", announcedEmpty, "m.gguf: Download unvollstaendig: 0 Bytes erhalten"},
      {"cut short", shortBody, ""},
      {"digest", corrupt, "m.gguf: Download beschaedigt: SHA-256 "},
      {"digest on a hop", corruptHop, "m.gguf: Download beschaedigt: SHA-256 "},
  };
  catalogue({entry("m", "m.gguf", url("/f/m.gguf"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Handle("/f/m.gguf", c.route);
    // The sink keeps the events of the earlier cases. Waiting for one more than before, and
    // reading the last, ties the message to this round.
    size_t before = sink_.Count("model:download:error");
    ASSERT_TRUE(app_->StartDownload("m"));
    ASSERT_TRUE(waitFor("model:download:error", before + 1));
    std::string err = sink_.Of("model:download:error").back()["error"];
    EXPECT_THAT(err, testing::StartsWith(c.want));
    EXPECT_TRUE(filesInModels().empty()) << base::Join(filesInModels(), " ");
    // Also the condition for the next round, which starts the same id again.
    expectGone("m");
  }
  EXPECT_EQ(sink_.Count("model:download:done"), 0u);
}

TEST_F(Download, CancelDuringTheTransfer) {
  stall("/m.gguf", 1 << 20, 200000);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  ASSERT_TRUE(app_->StartDownload("m"));
  // Waits until the transfer has reached the stall, so the cancel below hits a running body and
  // not the probe or the connection.
  ASSERT_TRUE(testutil::WaitFor([&] { return row("m").downloadedBytes >= 200000; }));
  ModelInfo during = row("m");
  EXPECT_TRUE(during.downloading);
  EXPECT_EQ(during.totalBytes, 1 << 20);
  // The refused second start leaves the first download running, as the cancel below still finds
  // it.
  EXPECT_EQ(app_->StartDownload("m").error().message(), "Download laeuft bereits");
  EXPECT_EQ(filesInModels().size(), 1u);  // the temporary file

  ASSERT_TRUE(app_->CancelDownload("m"));
  // A substring, because the transfer may put words of its own around the cancellation.
  EXPECT_THAT(failure("m"), HasSubstr("context canceled"));
  EXPECT_TRUE(filesInModels().empty());
  expectGone("m");
  srv_.ReleaseStalls();
}

TEST_F(Download, WaitsForAnotherDownloadOfTheSameFile) {
  // Two models share a VAE; the first holds it while its body stalls.
  stall("/vae.bin", 100000, 50000);
  serve("/a.gguf", 10);
  serve("/b.gguf", 20);
  // Gives each model a main file of its own and the same VAE destination, the one place where the
  // two downloads meet.
  auto withVAE = [&](const std::string& id) {
    base::Json m = entry(id, id + ".gguf", url("/" + id + ".gguf"));
    m.update({{"vae_file", "vae.bin"}, {"vae_url", url("/vae.bin")}});
    return m;
  };
  catalogue({withVAE("a"), withVAE("b")});
  ASSERT_TRUE(app_->StartDownload("a"));
  // a.gguf has only 10 bytes, so a count of 50000 can come only from vae.bin. From here on a
  // surely holds that file, and b must wait for it.
  ASSERT_TRUE(testutil::WaitFor([&] { return row("a").downloadedBytes >= 50000; }));
  ASSERT_TRUE(app_->StartDownload("b"));
  // The three events are the end of a.gguf, the end of b.gguf and then b's notice that it waits. a
  // reports nothing in between, as its body stalls.
  ASSERT_TRUE(testutil::WaitFor([&] { return sink_.Of("model:download:progress").size() >= 3; }));
  auto waiting = sink_.Of("model:download:progress");
  EXPECT_EQ(base::WriteJSON(waiting.back()), R"({"id":"b","file":"vae.bin","downloaded":0,"total":0,"waiting":true})");

  srv_.ReleaseStalls();
  ASSERT_TRUE(waitFor("model:download:done", 2));
  // Both models ask for the size, but b finds the file finished once a lets go of it and does not
  // transfer it again.
  EXPECT_EQ(srv_.Count("/vae.bin"), 3u);  // two size probes, one transfer
  EXPECT_EQ(testutil::ReadAll(models() / "vae.bin"), httptest::PatternBody(100000));
  EXPECT_TRUE(row("b").downloaded);
}

TEST_F(Download, CancelWakesTheWaitForTheFile) {
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  serve("/m.gguf", 10);
  // Another task of the process holds the destination.
  auto held = downloader::Acquire({}, (models() / "m.gguf").string());
  ASSERT_TRUE(held);
  ASSERT_TRUE(app_->StartDownload("m"));
  ASSERT_TRUE(waitFor("model:download:progress"));
  // The notice proves the worker has reached the wait, so the cancel below has to wake it there.
  EXPECT_EQ(sink_.Of("model:download:progress")[0]["waiting"], true);
  ASSERT_TRUE(app_->CancelDownload("m"));
  // The exact text, unlike a cancel in mid-transfer: no transfer has begun that could add words.
  // The destination is still held here, so only the cancel can have ended the wait.
  EXPECT_EQ(failure("m"), "context canceled");
  expectGone("m");
  (*held)();
  EXPECT_EQ(srv_.Count("/m.gguf"), 1u);  // the size probe only
}

TEST_F(Download, NothingToFetchStillEndsDone) {
  base::Json m = entry("m", "m.gguf", url("/m.gguf"));
  m.update({{"vae_file", "vae.bin"}});  // no address
  catalogue({m});
  have("m.gguf");
  ASSERT_TRUE(app_->StartDownload("m"));
  // The automatic start after the download finds no complete model.
  ASSERT_TRUE(waitFor("server:needsModel"));
  // No progress event comes, as no file was transferred. The order matters to the page: the end
  // first, then the changed list, then the outcome of the automatic start.
  EXPECT_THAT(sink_.Names(), ElementsAre("model:download:done", "models:changed", "server:needsModel"));
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_FALSE(row("m").downloaded);
  // An unknown id is refused by the call itself and enters no worker, so no error event follows.
  EXPECT_EQ(app_->StartDownload("zz").error().message(), "Modell \"zz\" nicht in models.json");
}

TEST_F(Download, ACopyElsewhereIsFetchedIntoTheModelsFolder) {
  serve("/m.gguf", 100);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  // The copy counts for the list, which shows the model as downloaded, but it does not stop a
  // download into the models folder.
  tmp_.Write("cache/VelkSd/models/m.gguf", "copy");
  EXPECT_TRUE(row("m").downloaded);
  ASSERT_TRUE(app_->StartDownload("m"));
  ASSERT_TRUE(waitFor("model:download:done"));
  auto p = sink_.Of("model:download:progress").at(0);
  EXPECT_EQ(p["overall"], 100);
  // overall may thus exceed overallTotal, here 100 against 0; a reader that divides the two has to
  // allow for a zero total.
  EXPECT_EQ(p["overallTotal"], 0);  // the plan counted it present
  EXPECT_EQ(fs::file_size(models() / "m.gguf"), 100u);
}

TEST_F(Download, ADeadConnectionFails) {
  stall("/m.gguf", 100000, 1000);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  DownloadOptions o;
  o.Transfer.LowSpeedLimit = 1024;
  // The stall comes after 1000 bytes and nothing cancels, so only the low-speed rule can end this
  // transfer.
  o.Transfer.LowSpeedTime = 100ms;
  options(o);
  ASSERT_TRUE(app_->StartDownload("m"));
  EXPECT_EQ(failure("m"), "transfer stalled: less than 1024 bytes/s for 100ms");
  EXPECT_TRUE(filesInModels().empty());
  srv_.ReleaseStalls();
}

TEST_F(Download, TheTokenNeverTravelsInTheClear) {
  testutil::ScopedEnv token("HF_TOKEN", "hf_secret");
  serve("/m.gguf", 10);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  // Set up before the first call that could log, so the plan's lines are checked as well as the
  // download's.
  testutil::LogCapture log;
  auto plan = app_->GetDownloadPlan("m");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->missingBytes, 10);
  ASSERT_TRUE(app_->StartDownload("m"));
  ASSERT_TRUE(waitFor("model:download:done"));
  // The plan probes once, and the download probes again before its transfer. The count also makes
  // sure the loop below checks real requests.
  ASSERT_EQ(srv_.Requests().size(), 3u);  // two size probes, one transfer
  for (const auto& r : srv_.Requests())
    EXPECT_FALSE(r.Header.Has("Authorization")) << r.Method;
  for (const std::string& line : log.Lines())
    EXPECT_THAT(line, testing::Not(HasSubstr("hf_secret")));
}

TEST_F(Download, ClosingThePanelEndsARunningDownload) {
  stall("/m.gguf", 100000, 1000);
  catalogue({entry("m", "m.gguf", url("/m.gguf"))});
  ASSERT_TRUE(app_->StartDownload("m"));
  // Makes sure the shutdown meets a transfer under way, not one still starting.
  ASSERT_TRUE(testutil::WaitFor([&] { return row("m").downloadedBytes >= 1000; }));
  ASSERT_TRUE(app_->ServiceShutdown());  // returns once the worker has ended
  EXPECT_EQ(failure("m"), "context canceled");
  EXPECT_TRUE(filesInModels().empty());
  // Shutdown is final: the closed table refuses later starts.
  EXPECT_FALSE(app_->StartDownload("m"));
  srv_.ReleaseStalls();
}

}  // namespace
}  // namespace gui
