// Writes the seed inputs of every fuzz target: real frames and messages as the
// stub and the popup manager build them, plus the edge cases of the readers.
//   fuzz_make_seeds OUT_DIR   writes OUT_DIR/<target>/seed_NNN
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "machine_id/hardware_info.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "platform/ioctl_layout.h"

using namespace PopMgr;

namespace {

using Bytes = std::vector<uint8_t>;

// Set once in main before any seed is written; Write builds every path from it.
std::string g_out;

// An existing path counts as success, so the tool can run again over its own output. Only the last
// path component is created; the parent must exist.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Numbering restarts at 000 whenever the target differs from the previous call's. All seeds of one
// target must therefore be written in a row: coming back to an earlier target would overwrite its
// first files.
void Write(const std::string& target, const Bytes& bytes) {
  static std::string last;
  static int counter = 0;
  if (target != last) {
    last = target;
    counter = 0;
    MakeDir(g_out + "/" + target);
  }
  char name[32];
  std::snprintf(name, sizeof name, "/seed_%03d", counter++);
  const std::string path = g_out + "/" + target + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return;
  }
  // An empty seed is valid and leaves an empty file, as for the first entry of Messages.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes FromFrame(const IPC::Message& m) { return Bytes(m.data(), m.data() + m.size()); }

template <typename M>
std::string Serialised(const M& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

// A frame as this system builds it: the stub name, then the serialised message.
Bytes Frame(int32_t route, uint32_t type, const std::u16string& stub, const std::string& body) {
  IPC::Message m(route, type, IPC::kFramePriority);
  // A failed append would leave a frame lacking an item it is meant to have, so the run stops
  // instead of writing it.
  if (!m.AppendWideString(stub) || !m.AppendString(body)) std::abort();
  return FromFrame(m);
}

PopMgrPb::Register SampleRegister() {
  PopMgrPb::Register r;
  r.set_groupid("news");
  r.set_id("news_popup");
  r.set_priority(3);
  r.set_exe("C:\\Program Files\\Viewer\\popup.exe");
  r.set_cmd("/from=stub /show");
  r.set_lowlevel(1);
  r.set_intervaltime(3600);
  r.set_agestage("new");
  return r;
}

PopMgrPb::PopMgrToClientEvent SampleEvent(const std::string& id, int32_t type) {
  PopMgrPb::PopMgrToClientEvent e;
  e.set_groupid("news");
  e.set_id(id);
  e.set_type(type);
  return e;
}

// The serialised messages of every type.
std::vector<std::string> Messages() {
  // IpcFrameSeeds picks entries by index: 1 Register, 2 UnRegister, 4 ClientToPopMgrEvent, 5
  // HelloToPopMgr and 6 PopMgrToClientEvent. New entries belong after these, or the frames would
  // carry the wrong bodies.
  std::vector<std::string> out;
  out.push_back("");
  out.push_back(Serialised(SampleRegister()));
  PopMgrPb::UnRegister u;
  u.set_groupid("news");
  u.set_id("news_popup");
  u.set_agestage("old");
  out.push_back(Serialised(u));
  PopMgrPb::ShowAction s;
  s.set_groupid("news");
  s.set_id("news_popup");
  out.push_back(Serialised(s));
  PopMgrPb::ClientToPopMgrEvent c;
  c.set_groupid("news");
  c.set_id("news_popup");
  c.set_type(-1);
  out.push_back(Serialised(c));
  PopMgrPb::HelloToPopMgr h;
  h.set_groupid("\xe6\x96\xb0\xe9\x97\xbb");  // UTF-8 text
  h.set_id("news_popup");
  out.push_back(Serialised(h));
  out.push_back(Serialised(SampleEvent("news_popup", 7)));
  // Unknown field 9 (varint) and 15 (bytes) after the known ones.
  out.push_back(Serialised(h) + std::string("\x48\x07\x7a\x03xyz", 7));
  // Invalid UTF-8 in id.
  out.push_back(std::string("\x12\x02\xc3\x28", 4));
  return out;
}

void IpcFrameSeeds() {
  const std::u16string stub = u"viewer_62";
  const std::vector<std::string> bodies = Messages();
  // The type number has to suit the body: 1 Register, 2 UnRegister, 3 the client's event, 4 the
  // event to the client, 5 the hello. Type 4 travels on route 1, the others on route 0.
  Write("ipc_frame", Frame(0, 1, stub, bodies[1]));
  Write("ipc_frame", Frame(0, 2, stub, bodies[2]));
  Write("ipc_frame", Frame(0, 3, stub, bodies[4]));
  Write("ipc_frame", Frame(1, 4, stub, bodies[6]));
  Write("ipc_frame", Frame(0, 5, stub, bodies[5]));
  Write("ipc_frame", Frame(1, 4, u"", ""));
  // A bare header without any payload item.
  Write("ipc_frame", FromFrame(IPC::Message(0, 1, IPC::kFramePriority)));
  IPC::Message blob(0, 3, IPC::kFramePriority);
  const Bytes hundred(100, 0xAB);
  // A blob stands where a reader of this type would look for a wide string and a string.
  if (!blob.AppendBlob(hundred.data(), 100)) std::abort();
  Write("ipc_frame", FromFrame(blob));
  Write("ipc_frame", Bytes{1, 2, 3});
  // Derived header size 6.
  Bytes six(16, 0);
  // The block starts with the payload length, low byte first. A length of 10 in a block of 16
  // leaves 16 - 10 = 6 bytes for the header.
  six[0] = 10;
  Write("ipc_frame", six);
  // payload_length larger than the block.
  Bytes big = Frame(1, 4, stub, bodies[6]);
  // Only the low two bytes change; the upper two are already zero for so short a frame. The length
  // becomes 65535.
  big[0] = 0xFF;
  big[1] = 0xFF;
  Write("ipc_frame", big);
  // A wide string whose count is 0x40000000.
  IPC::Message wide(1, 4, IPC::kFramePriority);
  // At two bytes per unit this count asks for 0x80000000 bytes, which no longer fits a signed
  // 32-bit integer, while only eight bytes follow.
  if (!wide.AppendInt32(0x40000000) || !wide.AppendBytes("abcdefgh", 8)) std::abort();
  Write("ipc_frame", FromFrame(wide));
  // A pickle with a 4-byte header and int32 items.
  IPC::Pickle small(4);
  if (!small.AppendInt32(-1) || !small.AppendString("abcde")) std::abort();
  Write("ipc_frame", Bytes(small.data(), small.data() + small.size()));
}

void PbMessageSeeds() {
  // The bodies need no selector, since the target parses the same bytes as each of its message
  // types.
  for (const std::string& body : Messages()) Write("pb_messages", FromString(body));
  PopMgrPb::Register r = SampleRegister();
  // Extreme numbers in an otherwise ordinary message: a negative priority and the largest 32-bit
  // interval.
  r.set_priority(-5);
  r.set_intervaltime(0xFFFFFFFFu);
  Write("pb_messages", FromString(Serialised(r)));
}

// Builds an input the way the targets' InputSplitter takes it apart.
struct Writer {
  Bytes b;
  // Each method returns the writer itself, so calls chain in the order the target reads. The b
  // taken at the end of a chain on a temporary lives until the full expression ends, long enough
  // for Write.
  Writer& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first, as InputSplitter::U16 reads it: 0x8889 becomes 89 88.
  Writer& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Writer& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  Writer& Raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Writer& Raw(const std::string& v) { return Raw(FromString(v)); }
  // The prefix is one byte, so a piece may hold at most 255 bytes; longer data needs Piece16,
  // whose limit is 65535.
  Writer& Piece(const Bytes& v) { return U8(static_cast<uint8_t>(v.size())).Raw(v); }
  Writer& Piece(const std::string& v) { return Piece(FromString(v)); }
  Writer& Piece16(const Bytes& v) { return U16(static_cast<uint16_t>(v.size())).Raw(v); }
};

// Low byte first whatever the host's byte order: "5" with a null becomes 35 00 00 00.
Bytes Utf16(const std::u16string& w, bool with_null) {
  Bytes out;
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (with_null) out.insert(out.end(), 2, 0);
  return out;
}

void ReceivePathSeeds() {
  // The same text as the target's kStubName, so the frames name the stub that receives them.
  const std::u16string stub = u"fuzz_62";
  const std::string event = Serialised(SampleEvent("news_popup", 7));
  const std::string unnamed = Serialised(SampleEvent("", 3));
  const std::string other = Serialised(SampleEvent("someone_else", 1));
  // Arbitrary blocks: real frames as they arrive.
  for (uint8_t sender : {0x00, 0x08, 0x0C}) {
    // The low two bits of the selector are 0, so the rest is sent as the block. Bits 2 and 3
    // choose the sender: 0x00 is the popup manager, 0x08 the stranger (8 >> 2 = 2) and 0x0C no
    // window (3).
    Write("receive_path", Writer().U8(sender).Raw(Frame(1, 4, stub, event)).b);
  }
  // An empty id belongs to the client registered under the empty key; the next seed's id belongs
  // to no client.
  Write("receive_path", Writer().U8(0).Raw(Frame(1, 4, stub, unnamed)).b);
  Write("receive_path", Writer().U8(0).Raw(Frame(1, 4, stub, other)).b);
  Write("receive_path", Writer().U8(0).Raw(Frame(0, 1, stub, Serialised(SampleRegister()))).b);
  // Right route, other type: the route 1 listener receives the frame, but no client may be called.
  Write("receive_path", Writer().U8(0).Raw(Frame(1, 5, stub, event)).b);
  Write("receive_path", Writer().U8(0).Raw(Bytes(8, 0)).b);
  // Bit 0x10 makes the target take the marker from the next four bytes, here 89 88 00 00.
  Write("receive_path", Writer().U8(0x10).U32(0x8889).Raw(Frame(1, 4, stub, event)).b);
  // Valid frames around message bytes: route 1 type 4, chosen route and type,
  // and a frame without the message item.
  Write("receive_path", Writer().U8(0x01).Piece(Utf16(stub, false)).Raw(event).b);
  Write("receive_path", Writer().U8(0x01).Piece(Bytes()).Raw(unnamed).b);
  // 0x61 is kind 1 plus 0x20 and 0x40, which add a route byte and a type byte before the stub
  // name. They are reduced modulo 3 and 7, so 1 and 4 stay as they are.
  Write("receive_path", Writer().U8(0x61).U8(1).U8(4).Piece(Utf16(stub, false)).Raw(event).b);
  Write("receive_path", Writer().U8(0x61).U8(0).U8(1).Piece(Utf16(stub, false)).Raw(event).b);
  // Bit 0x80 leaves the message item out of the frame.
  Write("receive_path", Writer().U8(0x81).Piece(Utf16(stub, false)).b);
  // Well-formed events: the registered id, the empty id, another id, with a
  // field of another number after them.
  Write("receive_path", Writer().U8(0x02).U8(0).Piece(Bytes()).Piece("news").U32(7).b);
  // The second byte, 1, selects the empty id. The id piece must still be present because the
  // target reads it in any case. The type arrives as -1.
  Write("receive_path", Writer().U8(0x02).U8(1).Piece(Bytes()).Piece("").U32(0xFFFFFFFFu).b);
  // Selector 2 takes the id from the piece, whose bytes are not valid UTF-8. The two bytes at the
  // end are appended to the serialised event as field 9 with value 7.
  Write("receive_path",
        Writer().U8(0x02).U8(2).Piece("\xc4\xe3\xba\xc3").Piece("news").U32(2).Raw("\x48\x07").b);
  // Kind 3 sends messages without a block, so the selector is the whole input.
  Write("receive_path", Writer().U8(0x03).b);
}

// A STORAGE_DEVICE_DESCRIPTOR with its texts behind the fixed part.
Bytes Descriptor(const std::string& serial, uint32_t bus, bool removable) {
  namespace io = plat::ioctl;
  Bytes d(io::kStorageDeviceDescriptorSize, 0);
  auto put32 = [&d](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Appends a null-terminated text and returns the offset at which it starts. The first text
  // begins right after the fixed part.
  auto text = [&d](const std::string& t) {
    const uint32_t at = static_cast<uint32_t>(d.size());
    d.insert(d.end(), t.begin(), t.end());
    d.push_back(0);
    return at;
  };
  put32(io::kSddVersion, io::kStorageDeviceDescriptorSize);
  d[io::kSddRemovableMedia] = removable ? 1 : 0;
  // The argument is evaluated before put32 writes, so the vector has already grown by then.
  // Offsets, unlike pointers, stay valid through that growth.
  put32(io::kSddVendorIdOffset, text("WDC     "));
  put32(io::kSddProductIdOffset, text("WD5000AAKX-00ERMA0"));
  put32(io::kSddSerialNumberOffset, text(serial));
  put32(io::kSddBusType, bus);
  // Must come last, because the total includes the texts appended above.
  put32(io::kSddSize, static_cast<uint32_t>(d.size()));
  return d;
}

// 512 bytes of IDENTIFY data: serial in words 10-19, model in 27-46, high byte first.
Bytes Identify(const std::string& serial, const std::string& model) {
  Bytes d(plat::ioctl::kIdentifyDataSize, 0);
  // Word 10 starts at byte 20, and i ^ 1 swaps the two bytes of each word: the first character
  // goes to byte 21, the second to byte 20. Short texts are padded with spaces, and anything past
  // 20 characters is dropped.
  for (size_t i = 0; i < 20; ++i)
    d[20 + (i ^ 1)] = static_cast<uint8_t>(i < serial.size() ? serial[i] : ' ');
  for (size_t i = 0; i < 40; ++i)
    d[54 + (i ^ 1)] = static_cast<uint8_t>(i < model.size() ? model[i] : ' ');
  return d;
}

uint32_t SerialOffset(const Bytes& descriptor) {
  const size_t at = plat::ioctl::kSddSerialNumberOffset;
  // Reads back what Descriptor stored, low byte first. The top byte is widened to unsigned before
  // its shift so that it cannot land in the sign bit of an int.
  return descriptor[at] | descriptor[at + 1] << 8 | descriptor[at + 2] << 16 |
         static_cast<uint32_t>(descriptor[at + 3]) << 24;
}

void DiskSerialSeeds() {
  namespace io = plat::ioctl;
  // Forty hex digits, two for each of the 20 bytes of an IDENTIFY serial.
  const std::string hex = "20202020202057442d5743415631323334353637";
  const Bytes identify = Identify("WD-WCAV1234567", "WDC WD5000AAKX-00ERMA0");
  Bytes version(io::kGetVersionInParamsSize, 0);
  version[io::kGviIdeDeviceMap] = 1;
  // The answers are nested: zeros up to the data buffer, then the IDENTIFY bytes, and for scsi a
  // zeroed control header in front. Both are built once, so scsi carries this default identify in
  // every case.
  Bytes reply(io::kScoBuffer, 0);
  reply.insert(reply.end(), identify.begin(), identify.end());
  Bytes scsi(io::kSrbIoControlSize, 0);
  scsi.insert(scsi.end(), reply.begin(), reply.end());

  struct Case {
    // Bit 0x02 decides whether the device answers, with flags before them, follow at the end of
    // the input.
    uint8_t mode;
    std::string serial;
    uint32_t bus;
    bool removable;
    uint8_t flags;
    Bytes identify;
  };
  const Case cases[] = {
      {0x00, hex, 3, false, 0, identify},
      {0x00, "3130", 3, false, 0, identify},
      {0x00, "WD-WX12", 3, false, 0, identify},
      {0x01, " WD-WCAV123456", 3, false, 0, identify},
      {0x02, hex, 3, false, 0, identify},
      {0x12, "WD-WCAV1234567", 11, false, 0x08, identify},  // no ATA answer: descriptor texts
      {0x22, hex, 7, false, 0, identify},                   // a USB drive is passed over
      {0x02, hex, 3, true, 0, identify},                    // so is a removable one
      {0x02, hex, 3, false, 0, Identify("                    ", "")},
      {0x02, std::string(41, 'A'), 3, false, 0x0C, identify},
  };
  for (const Case& c : cases) {
    const Bytes descriptor = Descriptor(c.serial, c.bus, c.removable);
    Bytes ata(c.serial.begin(), c.serial.end());
    Writer w;
    // The sequence of writes is the input format. The offset of the serial goes in separately,
    // ahead of the descriptor it points into.
    w.U8(c.mode).U32(SerialOffset(descriptor)).Piece16(descriptor).Raw(c.identify);
    // The serial is used again as two further pieces, the second cut to 60 characters.
    w.Piece(ata).Piece(c.serial.substr(0, 60));
    if (c.mode & 2) {
      // Unlike scsi, this answer is built from the case's own identify data. With more than 512
      // bytes it needs a two-byte length.
      Bytes answer(io::kScoBuffer, 0);
      answer.insert(answer.end(), c.identify.begin(), c.identify.end());
      w.U8(c.flags).Piece(version).Piece16(answer).Piece16(scsi);
    }
    Write("disk_serials", w.b);
  }
}

struct RegValue {
  // One byte, as NextValue reads it; 0xFF means the value is not stored.
  uint8_t type;
  Bytes bytes;
};

void RegistryValueSeeds() {
  char id[33] = {};
  HashMID("GenuineIntel:bfebfbffWD-WCAV1234567001122334455", id, sizeof id);
  char digest[33] = {};
  HashMID(id, digest, sizeof digest);
  // The cached form that CheckCachedMid expects: 32 characters of id, then the 32-character digest
  // of that id.
  const std::string mid = std::string(id) + digest;
  PopMgr::HardwareInfo hw;
  hw.mac = "001122334455";
  hw.disk = "WD-WCAV1234567WDC";
  hw.cpu = "GenuineIntel,906ea,Intel(R) Core(TM) i7";
  hw.flags = PopMgr::HW_MAC | PopMgr::HW_DISK | PopMgr::HW_CPU;
  std::u16string m2;
  PopMgr::BuildMID2(hw, &m2, 1);
  // Replaces the first eight characters only. CheckCachedMid2 demands the GUID flag for any
  // accepted text with this prefix.
  const std::u16string guid = u"ffffffff" + m2.substr(8);  // CRC no longer matches

  // Written as FF 00 00: the empty length keeps the values behind it aligned.
  const RegValue absent{0xFF, {}};
  // Each case lists seven values in the target's order: PID, mid, m2, NetCfgInstanceId, BusType,
  // DriverDesc, LowerRange. The cases go from terminated strings and expandable strings through
  // binary and 32-bit numbers to strings without a null, one with an odd byte count, and finally
  // nothing stored. Leaving out an entry would shift all later ones.
  std::vector<std::vector<RegValue>> cases = {
      {{1, Utf16(u"10086", true)},
       {1, Utf16(std::u16string(mid.begin(), mid.end()), false)},
       {1, Utf16(m2, true)},
       {1, Utf16(u"{FUZZ-ADAPTER}", true)},
       {1, Utf16(u"5", true)},
       {1, Utf16(u"Intel(R) Wireless-AC 9560", true)},
       {1, Utf16(u"ndis5,wlan", true)}},
      {{2, Utf16(u"42", true)},
       {2, Utf16(std::u16string(mid.begin(), mid.end()), true)},
       {2, Utf16(m2, true)},
       {2, Utf16(u"{fuzz-adapter}", true)},
       {2, Utf16(u" 5", true)},
       {1, Utf16(u"Realtek PCIe GbE", true)},
       {1, Utf16(u"ndis5,ethernet", true)}},
      {{3, FromString("10086")},
       {3, FromString(mid)},
       {1, Utf16(guid, true)},
       {4, Bytes{5, 0, 0, 0}},
       {4, Bytes{5, 0, 0, 0}},
       absent,
       absent},
      {{1, Utf16(u"10086", false)},
       {1, Utf16(u"short", true)},
       {1, Utf16(m2, false)},
       {1, Bytes{'{', 0, 'F'}},
       {1, Utf16(u"15", true)},
       absent,
       {1, Utf16(u"vwifi", true)}},
      {absent, absent, absent, absent, absent, absent, absent},
  };
  for (const auto& values : cases) {
    Writer w;
    for (const RegValue& v : values) w.U8(v.type).Piece16(v.bytes);
    // 33 is the smallest buffer that holds an id with its null, and 100 leaves room for the 64
    // stored characters.
    w.U8(33).U16(100);
    Write("registry_values", w.b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    // Wrong usage exits with 2, an output directory that cannot be made with 1.
    return 2;
  }
  g_out = argv[1];
  if (!MakeDir(g_out)) {
    std::perror(g_out.c_str());
    return 1;
  }
  // Each function writes the seeds of one target and finishes before the next starts, which the
  // numbering in Write relies on.
  IpcFrameSeeds();
  PbMessageSeeds();
  ReceivePathSeeds();
  DiskSerialSeeds();
  RegistryValueSeeds();
  return 0;
}
