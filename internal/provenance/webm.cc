// WebM marking: one new Tags element at the end of the Segment. Every other
// element keeps its offset, so Cues, Seek entries and cluster positions stay
// valid and no cluster data moves.
#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "provenance/internal.h"

namespace provenance::internal {
namespace {

constexpr uint64_t kSegment = 0x18538067;
constexpr uint64_t kSeekHead = 0x114D9B74;
constexpr uint64_t kSeek = 0x4DBB;
constexpr uint64_t kSeekID = 0x53AB;
constexpr uint64_t kSeekPosition = 0x53AC;
constexpr uint64_t kVoid = 0xEC;
constexpr uint64_t kCluster = 0x1F43B675;
constexpr uint64_t kTags = 0x1254C367;
constexpr uint64_t kTag = 0x7373;
constexpr uint64_t kTargets = 0x63C0;
constexpr uint64_t kSimpleTag = 0x67C8;
constexpr uint64_t kTagName = 0x45A3;
constexpr uint64_t kTagString = 0x4487;

constexpr std::string_view kTagsID{"\x12\x54\xC3\x67", 4};
constexpr std::string_view kComment = "Mit KI erzeugt / AI-generated";

base::Error errWebM() {
  return base::Error("provenance: WebM unlesbar", base::ErrorKind::Invalid);
}

unsigned char byteAt(std::string_view s, int64_t i) {
  return static_cast<unsigned char>(s[static_cast<size_t>(i)]);
}

// width gives the length that the leading zero bits of an EBML byte announce.
int width(unsigned char b) {
  int w = 1;
  for (unsigned char mask = 0x80; mask != 0 && (b & mask) == 0; mask >>= 1)
    w++;
  return w;
}

// One EBML element header as read from the data.
struct element {
  uint64_t id = 0;     // with the length marker bits kept
  int64_t start = 0;   // where the ID begins
  int64_t sizeAt = 0;  // where the size field begins
  int64_t body = 0;    // where the data begins
  int64_t end = 0;     // after the data; for an open element the limit
  bool open = false;   // unknown size
};

base::Result<element> readElement(std::string_view data, int64_t pos, int64_t limit) {
  if (pos < 0 || pos >= limit) return errWebM();
  int idWidth = width(byteAt(data, pos));
  if (idWidth > 4) return errWebM();
  element e;
  e.start = pos;
  e.sizeAt = pos + idWidth;
  if (e.sizeAt >= limit) return errWebM();
  for (int64_t i = pos; i < e.sizeAt; i++)
    e.id = e.id << 8 | byteAt(data, i);
  unsigned char first = byteAt(data, e.sizeAt);
  if (first == 0) return errWebM();
  int w = width(first);
  e.body = e.sizeAt + w;
  if (e.body > limit) return errWebM();
  uint64_t size = first & (0xFF >> w);
  for (int64_t i = e.sizeAt + 1; i < e.body; i++)
    size = size << 8 | byteAt(data, i);
  if (size == (uint64_t{1} << (7 * w)) - 1) {
    e.open = true;
    e.end = limit;
    return e;
  }
  if (size > static_cast<uint64_t>(limit - e.body)) return errWebM();
  e.end = e.body + static_cast<int64_t>(size);
  return e;
}

void putBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--)
    out += static_cast<char>(v >> (8 * i));
}

std::string ebml(uint64_t id, std::string_view data) {
  std::string out;
  int idBytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  putBE(out, id, idBytes);
  if (data.size() < 127) {
    out += static_cast<char>(0x80 | data.size());
  } else {
    out += '\x01';
    putBE(out, data.size(), 7);
  }
  out += data;
  return out;
}

base::Status fillVoid(std::string& buf, int64_t from, int64_t to) {
  int64_t n = to - from;
  if (n == 0) return base::Ok();
  if (n == 1) return errWebM();
  auto at = buf.begin() + from;
  std::fill(at, buf.begin() + to, '\0');
  std::string head = "\xEC";
  // The eight-byte size from 101 bytes on, although one byte would reach 128.
  if (n <= 100) {
    head += static_cast<char>(0x80 | (n - 2));
  } else {
    head += '\x01';
    putBE(head, static_cast<uint64_t>(n - 9), 7);
  }
  std::copy(head.begin(), head.end(), at);
  return base::Ok();
}

base::Status putSize(std::string& buf, const element& e, uint64_t size) {
  int w = static_cast<int>(e.body - e.sizeAt);
  uint64_t unknown = (uint64_t{1} << (7 * w)) - 1;
  if (size >= unknown) return errWebM();
  std::string field;
  putBE(field, size | (uint64_t{1} << (7 * w)), w);
  buf.replace(static_cast<size_t>(e.sizeAt), field.size(), field);
  return base::Ok();
}

bool seeksTags(std::string_view buf, const element& seek) {
  for (int64_t pos = seek.body; pos < seek.end;) {
    auto child = readElement(buf, pos, seek.end);
    if (!child) return false;
    if (child->id == kSeekID) {
      return buf.substr(static_cast<size_t>(child->body), static_cast<size_t>(child->end - child->body)) == kTagsID;
    }
    pos = child->end;
  }
  return false;
}

// updateSeekHead points the first SeekHead at the new Tags when the rebuilt
// head fits its room (the head and the Voids right after it); otherwise the
// head stays as it was.
void updateSeekHead(std::string& buf, const element& head, int64_t roomEnd, uint64_t tagsPos) {
  std::string kept;
  for (int64_t pos = head.body; pos < head.end;) {
    auto child = readElement(buf, pos, head.end);
    if (!child) return;
    if (child->id == kSeek && !seeksTags(buf, *child)) {
      kept.append(buf, static_cast<size_t>(child->start), static_cast<size_t>(child->end - child->start));
    }
    pos = child->end;
  }
  std::string position;
  putBE(position, tagsPos, 8);
  std::string entry = ebml(kSeek, ebml(kSeekID, kTagsID) + ebml(kSeekPosition, position));
  int64_t room = roomEnd - head.start;
  for (const std::string& form : {ebml(kSeekHead, kept + entry), ebml(kSeekHead, kept)}) {
    auto n = static_cast<int64_t>(form.size());
    if (n != room && n + 2 > room) continue;  // a single byte left over cannot hold a Void
    buf.replace(static_cast<size_t>(head.start), form.size(), form);
    (void)fillVoid(buf, head.start + n, roomEnd);  // cannot fail: the rest is 0 or at least 2 bytes
    return;
  }
}

std::string simpleTag(std::string_view name, std::string_view value) {
  return ebml(kSimpleTag, ebml(kTagName, name) + ebml(kTagString, value));
}

std::string tags(const Info& info) {
  std::string tag = ebml(kTargets, "");
  tag += simpleTag("DIGITAL_SOURCE_TYPE", sourceType(info));
  if (!info.AISystem.empty()) tag += simpleTag("AI_SYSTEM_USED", info.AISystem);
  tag += simpleTag("ENCODER", tool(info));
  tag += simpleTag("COMMENT", kComment);
  return ebml(kTags, ebml(kTag, tag));
}

}  // namespace

base::Result<std::string> markWebM(std::string_view data, const Info& info) {
  auto n = static_cast<int64_t>(data.size());
  auto header = readElement(data, 0, n);
  if (!header) return header.error();
  auto segment = readElement(data, header->end, n);
  if (!segment) return segment.error();
  if (segment->id != kSegment || segment->end != n) return errWebM();

  // The new Tags are built first so that the one copy of the video has room
  // for them and appending never copies it again.
  std::string newTags = tags(info);
  std::string buf;
  buf.reserve(data.size() + newTags.size());
  platform::AdviseLargePages(buf.data(), buf.capacity());
  buf.assign(data);
  int64_t cut = n;
  bool haveHead = false;
  element head;
  int64_t roomEnd = 0;
  for (int64_t pos = segment->body; pos < n;) {
    auto e = readElement(data, pos, n);
    if (!e) return e.error();
    if (e->open) {
      // A Cluster of unknown size (a live recording): its children, and what
      // follows them, are walked like children of the Segment.
      if (e->id != kCluster) return errWebM();
      pos = e->body;
      continue;
    }
    pos = e->end;
    if (e->id == kSeekHead && !haveHead) {
      haveHead = true;
      head = *e;
      roomEnd = e->end;
    } else if (e->id == kVoid && haveHead && e->start == roomEnd) {
      roomEnd = e->end;
    } else if (e->id == kTags && e->end == n) {
      cut = e->start;
    } else if (e->id == kTags) {
      if (auto st = fillVoid(buf, e->start, e->end); !st) return st.error();
    }
  }
  if (haveHead) updateSeekHead(buf, head, roomEnd, static_cast<uint64_t>(cut - segment->body));
  buf.resize(static_cast<size_t>(cut));
  buf += newTags;
  if (!segment->open) {
    if (auto st = putSize(buf, *segment, buf.size() - static_cast<uint64_t>(segment->body)); !st) return st.error();
  }
  return buf;
}

}  // namespace provenance::internal
