// The pass join ("tolvanpassjoin") alone, the test its decoder, its seeker
// and what comes after it (JoinRig.h): a table of the orders in which a
// file's streams, the join's own seeks, the app's seeks and state changes
// meet, each row saying what must come out of the join (segments and their
// running time, stamps, flushes and ends) and which seeks it asks. The
// orders that matter are put by the test, a push held where the row says,
// not left to threads: each row runs in milliseconds.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "input/PassJoin.h"
#include "support/GStreamerEnvironment.h"
#include "support/JoinRig.h"

namespace tolvan {
namespace {

using test::JoinRig;
using Lines = std::vector<std::string>;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kMs = 1'000'000;
constexpr auto kVideo = PassJoin::kVideo;
constexpr auto kAudio = PassJoin::kAudio;
// A stretch short enough for its pictures to be kept (1000 to 1120 ms:
// three pictures), the sound sought from before it.
constexpr int64_t kIn = 1000 * kMs;
constexpr int64_t kOut = 1120 * kMs;

PassJoin::Plan loopOf(int64_t in, int64_t out, bool loop = true) { return {loop, in, out, 0}; }

std::string flushes(uint32_t seqnum) {
  return "flush-start " + std::to_string(seqnum) + "|flush-stop " + std::to_string(seqnum);
}

// What a pass of the stretch sends: its segment at `baseMs`, then its
// pictures (or its sound in 10 ms buffers) from `fromMs` to `toMs`.
Lines passOf(JoinRig::Stream stream, int64_t fromMs, int64_t toMs, int64_t baseMs, int64_t stopMs) {
  Lines lines = {"segment " + std::to_string(fromMs) + "-" + std::to_string(stopMs) + " base " +
                 std::to_string(baseMs)};
  const int64_t step = stream == kVideo ? 40 : 10;
  for (int64_t at = fromMs; at < toMs; at += step) {
    lines.push_back("buffer " + std::to_string(at) + "+" + std::to_string(std::min(step, toMs - at)));
  }
  return lines;
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Lines split(const std::string& text) {
  Lines lines;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t bar = text.find('|', from);
    lines.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return lines;
}

std::string told(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

GstTaskState taskOf(GstPad* pad) { return gst_pad_get_task_state(pad); }

// The app's seek to the in point and the stretch's first pass, both
// streams played whole: the pictures kept, the sound (sought into, so not
// settled) to be decoded again.
uint32_t playFirstPass(JoinRig& rig) {
  const uint32_t seqnum = rig.seekAndFlush(kIn, kOut);
  rig.pictures(kIn, kOut);
  rig.sounds(kIn, kOut);
  return seqnum;
}

struct Row {
  const char* name;
  std::function<void()> run;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PassJoinElement : public ::testing::TestWithParam<Row> {};

TEST_P(PassJoinElement, SendsWhatTheOrderCallsFor) { GetParam().run(); }

const Row kRows[] = {
    // The baseline: a whole pass goes out as it came, stamped at running
    // time 0; its kept pictures replay from the next pass on while the
    // sound's next pass is sought (early enough for it to settle).
    {"a_pass_then_kept_pictures_and_the_sound_sought",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.setLevel(kVideo, 1'000'000'000, 1);  // one replayed pass goes on
       const uint32_t app = playFirstPass(rig);
       ASSERT_TRUE(rig.until([&] { return rig.seeks().size() == 2 && rig.out(kVideo).size() >= 10; }))
           << "video:" << told(rig.out(kVideo)) << "\nseeks " << rig.seeks().size();
       EXPECT_EQ(rig.out(kVideo), joined({split(flushes(app)), passOf(kVideo, 1000, 1120, 0, 1120),
                                          passOf(kVideo, 1000, 1120, 120, 1120)}))
           << told(rig.out(kVideo));
       EXPECT_EQ(rig.out(kAudio), joined({split(flushes(app)), passOf(kAudio, 1000, 1120, 0, 1120)}))
           << told(rig.out(kAudio));
       const JoinRig::Seek own = rig.seeks().back();
       EXPECT_EQ(JoinRig::window(own), "800-1170") << "the next pass is sought from before it";
       const PassJoin::State state = rig.join().state();
       EXPECT_STREQ(state.phase[kVideo], "replaying");
       EXPECT_EQ(state.passBaseNs, 120 * kMs);
       EXPECT_EQ(state.seeksAsked, 1u);
     }},

    // The app's seek whose flush start an element upstream dropped (it was
    // flushing for another seek already): its stop alone comes. A start
    // goes on before it: a stop alone would find what comes after the join
    // unflushed.
    {"a_flush_stop_whose_start_was_dropped",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kIn + 40 * kMs);
       uint32_t seqnum = 0;
       ASSERT_TRUE(rig.appSeek(kIn + 40 * kMs, kOut, seqnum, kVideo));
       const size_t from = rig.out(kVideo).size();
       rig.flushStop(kVideo, seqnum);
       rig.segment(kVideo, kIn + 40 * kMs, kOut + PassJoin::kTailNs, seqnum);
       rig.picture(kIn + 40 * kMs);
       EXPECT_EQ(rig.outFrom(kVideo, from),
                 joined({split(flushes(seqnum)), Lines{"segment 1040-1120 base 0", "buffer 1040+40"}}))
           << told(rig.out(kVideo));
     }},

    // The join's own seek is under way (its flush started) when the app
    // seeks: upstream drops the app's flush start, the own seek's stop
    // comes, then the app's stop. The own seek's flush never leaves the
    // join, though the app sought since; the app's passes whole, and its
    // pass begins anew where it landed.
    {"the_apps_flush_during_the_joins_own",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       playFirstPass(rig);
       ASSERT_TRUE(rig.until([&] { return rig.seeks().size() == 2; })) << "no next pass sought";
       const uint32_t own = rig.seeks().back().seqnum;
       const size_t from = rig.out(kAudio).size();
       rig.flushStart(kAudio, own);
       uint32_t app = 0;
       ASSERT_TRUE(rig.appSeek(kIn + 60 * kMs, kOut, app, kVideo));
       rig.flushStop(kAudio, own);
       rig.flushStop(kAudio, app);
       rig.segment(kAudio, kIn + 60 * kMs, kOut + PassJoin::kTailNs, app);
       rig.sound(kIn + 60 * kMs, 10 * kMs);
       EXPECT_EQ(rig.outFrom(kAudio, from),
                 joined({split(flushes(app)), Lines{"segment 1060-1120 base 0", "buffer 1060+10"}}))
           << told(rig.out(kAudio));
       EXPECT_EQ(JoinRig::window(rig.seeks().back()), "1060-1170");
     }},

    // The pass's last picture is held on its way out (the chain after the
    // join has no room) as the sound ends the file's last pass: the
    // pictures' end goes out after that picture, which is not lost.
    {"the_last_picture_held_as_the_sound_ends_the_file",
     [] {
       JoinRig rig(loopOf(kIn, kOut, false));
       const uint32_t app = rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kIn + 80 * kMs);
       JoinRig::Hold hold(rig, kVideo, [](GstBuffer* b) { return GST_BUFFER_PTS(b) == 1080 * kMs; });
       rig.pushAside([&] { return rig.picture(kIn + 80 * kMs); });
       ASSERT_TRUE(hold.held());
       rig.sounds(kIn, kOut);
       EXPECT_EQ(rig.out(kAudio).back(), "eos");
       hold.letGo();
       EXPECT_EQ(rig.asideResult(), GST_FLOW_OK) << "the held picture was refused: cut off by an end";
       ASSERT_TRUE(rig.until([&] { return !rig.out(kVideo).empty() && rig.out(kVideo).back() == "eos"; }));
       EXPECT_EQ(rig.out(kVideo),
                 joined({split(flushes(app)), passOf(kVideo, 1000, 1120, 0, 1120), Lines{"eos"}}))
           << told(rig.out(kVideo));
     }},

    // The same in a loop: the next pass is sought only once the held push
    // returned (its flush would stop at the join and find the decoder's
    // thread held in it).
    {"the_next_pass_is_sought_once_the_held_push_returned",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kIn + 80 * kMs);
       JoinRig::Hold hold(rig, kVideo, [](GstBuffer* b) { return GST_BUFFER_PTS(b) == 1080 * kMs; });
       rig.pushAside([&] { return rig.picture(kIn + 80 * kMs); });
       ASSERT_TRUE(hold.held());
       rig.sounds(kIn, kOut);
       // The pass ended on this thread, which decided all it would.
       EXPECT_EQ(rig.join().state().pass, 2u);
       EXPECT_EQ(rig.join().state().seeksAsked, 0u) << "sought while a push was under way";
       hold.letGo();
       EXPECT_EQ(rig.asideResult(), GST_FLOW_OK);
       ASSERT_TRUE(rig.until([&] { return rig.seeks().size() == 2; })) << "never sought";
       EXPECT_EQ(rig.join().state().seeksAsked, 1u);
     }},

    // PAUSED to READY while a pass's end is held in a push and its next
    // pass's seek waits for it: the stop lets the push go (flushing), the
    // seek is called off, no task is left on either pad.
    {"stopped_while_a_pass_end_is_held",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kOut);
       rig.sounds(kIn, kOut - 10 * kMs);
       JoinRig::Hold hold(rig, kAudio, [](GstBuffer* b) { return GST_BUFFER_PTS(b) == 1110 * kMs; });
       rig.pushAside([&] { return rig.sound(kOut - 10 * kMs, 10 * kMs); });
       ASSERT_TRUE(hold.held());
       ASSERT_TRUE(rig.setState(GST_STATE_READY));
       EXPECT_EQ(rig.asideResult(), GST_FLOW_FLUSHING);
       EXPECT_EQ(rig.join().state().seeksAsked, 0u);
       EXPECT_EQ(rig.seeks().size(), 1u) << "a seek after the stop";
       EXPECT_EQ(taskOf(rig.joinSrc(kVideo)), GST_TASK_STOPPED);
       EXPECT_EQ(taskOf(rig.joinSrc(kAudio)), GST_TASK_STOPPED);
     }},

    // PAUSED to READY while the kept pictures replay, then PAUSED again: the
    // replay's task ends with the stop; the new run begins afresh, its
    // first pass at running time 0, decoded, nothing of the last run's
    // kept stretch replayed.
    {"stopped_during_a_replay_then_started_again",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.setLevel(kVideo, 1'000'000'000, 3);
       playFirstPass(rig);
       ASSERT_TRUE(rig.until([&] { return rig.level(kVideo).reads >= 4; })) << "never replayed";
       EXPECT_EQ(taskOf(rig.joinSrc(kVideo)), GST_TASK_STARTED);
       ASSERT_TRUE(rig.setState(GST_STATE_READY));
       EXPECT_EQ(taskOf(rig.joinSrc(kVideo)), GST_TASK_STOPPED);
       ASSERT_TRUE(rig.setState(GST_STATE_PAUSED));
       const PassJoin::State state = rig.join().state();
       EXPECT_EQ(state.pass, 0u);
       EXPECT_EQ(state.seeksAsked, 0u);
       EXPECT_STREQ(state.phase[kVideo], "waiting");
       const size_t from = rig.out(kVideo).size();
       const uint32_t app = rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kOut);
       EXPECT_EQ(rig.outFrom(kVideo, from),
                 joined({split(flushes(app)), passOf(kVideo, 1000, 1120, 0, 1120)}))
           << told(rig.out(kVideo));
       EXPECT_STREQ(rig.join().state().phase[kVideo], "played") << "the new run replayed";
     }},

    // The file ends before the out point (its streams' ends come mid-pass):
    // the pass ends where they did, and the next follows from there.
    {"ends_from_upstream_mid_pass",
     [] {
       JoinRig rig(loopOf(kIn, kOut + 400 * kMs));
       rig.seekAndFlush(kIn, kOut + 400 * kMs);
       rig.pictures(kIn, kIn + 80 * kMs);
       rig.eos(kVideo);
       rig.sounds(kIn, kIn + 70 * kMs);
       rig.eos(kAudio);
       ASSERT_TRUE(rig.until([&] { return rig.seeks().size() == 2; })) << "never sought";
       const PassJoin::State state = rig.join().state();
       EXPECT_EQ(state.pass, 2u);
       EXPECT_EQ(state.passBaseNs, 80 * kMs) << "the next pass follows where the streams ended";
       EXPECT_NE(rig.out(kVideo).back(), "eos") << "a looping file's stream ended";
     }},

    // A demuxer's segment within a pass changes nothing after the join: the
    // buffers that follow it are stamped with their stream time, in the
    // pass's segment.
    {"a_segment_mid_pass",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       const uint32_t app = rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kIn + 80 * kMs);
       GstSegment moved;
       gst_segment_init(&moved, GST_FORMAT_TIME);
       moved.start = moved.position = 0;
       moved.time = kIn + 80 * kMs;  // buffer time 0 is stream time 1080
       ASSERT_TRUE(rig.send(kVideo, gst_event_new_segment(&moved)));
       rig.picture(0);
       EXPECT_EQ(rig.out(kVideo), joined({split(flushes(app)), passOf(kVideo, 1000, 1120, 0, 1120)}))
           << told(rig.out(kVideo));
     }},

    // The app seeks while the kept sound's replay stands in a push (the
    // chain after the join has no room): the seek's flush lets the push go
    // and pauses the replay; its stop starts the kept sound's replay anew,
    // from the in point at running time 0.
    {"a_seek_while_a_replay_pushes_into_a_full_chain",
     [] {
       JoinRig rig(loopOf(0, 120 * kMs));
       rig.setLevel(kVideo, 1'000'000'000, 0);
       // From the file's start its sound is settled: kept and replayed.
       rig.seekAndFlush(0, 120 * kMs);
       rig.pictures(0, 120 * kMs);
       // Held in the first replayed pass: the second time 50 ms goes out.
       JoinRig::Hold hold(rig, kAudio, [seen = 0](GstBuffer* b) mutable {
         return GST_BUFFER_PTS(b) == 50 * kMs && ++seen == 2;
       });
       rig.sounds(0, 120 * kMs);
       ASSERT_TRUE(hold.held()) << "the kept sound never replayed:" << told(rig.out(kAudio));
       EXPECT_EQ(taskOf(rig.joinSrc(kAudio)), GST_TASK_STARTED);
       uint32_t app = 0;
       ASSERT_TRUE(rig.appSeek(0, 120 * kMs, app, kVideo));
       const size_t from = rig.out(kAudio).size();
       ASSERT_TRUE(rig.flushStart(kAudio, app));
       hold.letGo();
       rig.setLevel(kAudio, 1'000'000'000, 1);
       ASSERT_TRUE(rig.flushStop(kAudio, app));
       rig.segment(kAudio, 0, 170 * kMs, app);
       ASSERT_TRUE(rig.until([&] { return rig.outFrom(kAudio, from).size() >= 15; }))
           << told(rig.outFrom(kAudio, from));
       EXPECT_EQ(rig.outFrom(kAudio, from),
                 joined({split(flushes(app)), passOf(kAudio, 0, 120, 0, 120)}))
           << told(rig.outFrom(kAudio, from));
       EXPECT_EQ(rig.seeks().size(), 2u) << "a replayed file is not sought";
     }},

    // A loop's next pass is sent on only once what is queued after the join
    // plays out within the lead. The loop turned off while the pass waits
    // ends the file with the pass under way: its next is never sent.
    {"the_next_pass_waits_for_the_queue_after_the_join",
     [] {
       const int64_t out = kIn + 400 * kMs;  // too long to keep its pictures
       JoinRig rig(loopOf(kIn, out));
       rig.seekAndFlush(kIn, out);
       rig.pictures(kIn, out);
       rig.sounds(kIn, out);
       ASSERT_TRUE(rig.until([&] { return rig.seeks().size() == 2; })) << "never sought";
       const JoinRig::Seek own = rig.seeks().back();
       rig.setLevel(kVideo, 1'000'000'000);
       const int reads = rig.level(kVideo).reads;
       for (const auto stream : {kVideo, kAudio}) {
         rig.flushStart(stream, own.seqnum);
         rig.flushStop(stream, own.seqnum);
       }
       rig.pushAside([&] {
         rig.segment(kVideo, own.startNs, own.stopNs, own.seqnum);
         return GST_FLOW_OK;
       });
       ASSERT_TRUE(rig.until([&] { return rig.level(kVideo).reads > reads; }))
           << "the next pass was sent on without a look at the queue after the join";
       rig.join().plan(loopOf(kIn, out, false));
       EXPECT_EQ(rig.join().state().lastBaseNs, 0) << "the pass under way is the first";
       rig.setLevel(kVideo, 0);
       EXPECT_EQ(rig.asideResult(), GST_FLOW_OK);
       rig.segment(kAudio, own.startNs, own.stopNs, own.seqnum);
       EXPECT_EQ(rig.out(kVideo).back(), "eos") << told(rig.out(kVideo));
       EXPECT_EQ(rig.out(kAudio).back(), "eos") << told(rig.out(kAudio));
     }},

    // A stretch where the file has pictures and no sound (its sound ended
    // before it): the pictures are kept and replayed, and the sound, with
    // nothing in the stretch, tells its sink so (a gap) and stands: it is
    // never sought pass after pass. Turned off, the loop ends both with the
    // pass under way.
    {"a_stretch_without_sound_stands_the_sound",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.setLevel(kVideo, 1'000'000'000, 3);
       const uint32_t app = rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kOut);
       rig.eos(kAudio);
       ASSERT_TRUE(rig.until([&] { return rig.level(kVideo).reads >= 4; })) << "never replayed";
       EXPECT_EQ(rig.out(kAudio),
                 joined({split(flushes(app)), Lines{"segment 1000-1120 base 0", "gap 1000+120"}}));
       PassJoin::State state = rig.join().state();
       EXPECT_STREQ(state.phase[kAudio], "standing");
       EXPECT_EQ(state.seeksAsked, 0u) << "sought for the sound alone";
       rig.join().plan(loopOf(kIn, kOut, false));
       rig.setLevel(kVideo, 0);
       ASSERT_TRUE(rig.until([&] {
         return rig.out(kVideo).back() == "eos" && rig.out(kAudio).back() == "eos";
       })) << told(rig.out(kVideo)) << told(rig.out(kAudio));
       state = rig.join().state();
       // The pictures' last pass was the third replayed, at 360 ms.
       EXPECT_EQ(state.lastBaseNs, 360 * kMs);
       EXPECT_EQ(rig.out(kVideo).size(), 2 + 4 * 4 + 1u) << told(rig.out(kVideo));
     }},

    // The mirror: sound and no picture in the stretch (the file's pictures
    // begin after it). The picture's sink learns the stretch passes without
    // a picture (a paused file prerolls on that gap); the pictures stand
    // while the kept sound replays.
    {"a_stretch_without_pictures_stands_the_pictures",
     [] {
       JoinRig rig(loopOf(0, 120 * kMs));
       rig.setLevel(kAudio, 1'000'000'000, 2);
       const uint32_t app = rig.seekAndFlush(0, 120 * kMs);
       rig.eos(kVideo);  // the demuxer has no picture before the segment's stop
       rig.sounds(0, 120 * kMs);
       ASSERT_TRUE(rig.until([&] { return rig.level(kAudio).reads >= 3; })) << "never replayed";
       EXPECT_EQ(rig.out(kVideo),
                 joined({split(flushes(app)), Lines{"segment 0-120 base 0", "gap 0+120"}}));
       const PassJoin::State state = rig.join().state();
       EXPECT_STREQ(state.phase[kVideo], "standing");
       EXPECT_EQ(state.seeksAsked, 0u);
     }},

    // One source pad stopped (its element leaves PAUSED pad by pad) while
    // the other stream ends the pass that would replay it: no task starts
    // on the stopped pad, nothing more goes out of it.
    {"a_stopped_source_is_never_replayed",
     [] {
       JoinRig rig(loopOf(kIn, kOut));
       rig.seekAndFlush(kIn, kOut);
       rig.pictures(kIn, kOut);
       const size_t sent = rig.out(kVideo).size();
       ASSERT_TRUE(gst_pad_set_active(rig.joinSrc(kVideo), FALSE));
       rig.sounds(kIn, kOut);
       EXPECT_EQ(taskOf(rig.joinSrc(kVideo)), GST_TASK_STOPPED) << "a task on a stopped pad";
       EXPECT_EQ(rig.out(kVideo).size(), sent);
     }},
};

INSTANTIATE_TEST_SUITE_P(Orders, PassJoinElement, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan
