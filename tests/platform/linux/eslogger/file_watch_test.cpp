// Which filesystems the sensor marks, and how it reads the kernel's event
// records: one record per change, in the order one process can make them.
#include "platform/linux/eslogger/file_watch.h"

#include <sys/fanotify.h>
#include <sys/sysmacros.h>

#include <cstring>

#include <gtest/gtest.h>

namespace quellmark::linux_sensor {
namespace {

TEST(SensorFileWatch, WatchesEachLocalFilesystemOnceThroughItsWholeMount) {
  // Eleven lines in the kernel's mountinfo format: the mount point field spells a space as \040,
  // and the last line has too few fields to describe a mount.
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 27 254:0 /srv/data /mnt/bind\\040dir rw - ext4 /dev/vda rw\n"
      "41 27 254:16 /sub /data rw - xfs /dev/vdb rw\n"
      "42 27 254:16 / /data-all rw - xfs /dev/vdb rw\n"
      "43 27 0:45 / /tmp rw - tmpfs tmpfs rw\n"
      "44 27 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "45 27 0:50 / /scratch rw - fuse.sshfs host:/x rw\n"
      "46 27 0:51 / /net rw - nfs4 server:/x rw\n"
      "malformed line\n";
  const std::vector<MountInfo> mounts = parse_mountinfo(text);
  // Ten mounts: the malformed line is skipped, and the other lines still parse.
  ASSERT_EQ(mounts.size(), 10u);
  EXPECT_EQ(mounts[3].mount_point, "/mnt/bind dir");
  EXPECT_EQ(mounts[3].root, "/srv/data");
  // The device comes from the major:minor field, 254:0 here, which is the same device the root
  // mount shows.
  EXPECT_EQ(mounts[3].dev, makedev(254, 0));

  // The temporary folder on an odd kind of filesystem is still watched.
  const std::vector<MountInfo> watched = watched_filesystems(mounts, makedev(0, 50));
  std::vector<std::string> points;
  for (const MountInfo& m : watched) points.push_back(m.mount_point);
  // Sorted, because the test fixes which mounts are chosen and not the order they come back in.
  std::sort(points.begin(), points.end());
  // Device 254:0 comes back once, as "/", though /mnt/bind shares it. Of the two xfs mounts of
  // 254:16, the one whose root is "/" is kept. The proc, devtmpfs, squashfs and nfs4 mounts are
  // left out.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/data-all", "/scratch", "/tmp"}));
}

// Builds one event as the kernel lays it out.
class EventBuffer {
 public:
  // Appends one fanotify_event_metadata header and then the given info records. event_len counts
  // the header plus every record, so a reader can step from this event to the next.
  void event(uint64_t mask, int32_t pid, const std::vector<std::string>& records) {
    fanotify_event_metadata m{};
    m.metadata_len = sizeof m;
    m.vers = FANOTIFY_METADATA_VERSION;
    m.mask = mask;
    // Events reported by file handle carry no open descriptor, so fd is FAN_NOFD.
    m.fd = FAN_NOFD;
    m.pid = pid;
    size_t len = sizeof m;
    for (const std::string& r : records) len += r.size();
    m.event_len = static_cast<uint32_t>(len);
    bytes.append(reinterpret_cast<const char*>(&m), sizeof m);
    for (const std::string& r : records) bytes += r;
  }

  // An info record: header, fsid, handle size and type, handle, name.
  static std::string fid(uint8_t type, const std::string& handle, const std::string& name = "") {
    // The body is an 8-byte fsid, then a file handle (4-byte size, 4-byte type, then the handle
    // bytes), then a NUL-terminated name for every type but plain FID.
    std::string body(8, '\x11');  // fsid
    const auto n = static_cast<uint32_t>(handle.size());
    const int32_t handle_type = 1;
    body.append(reinterpret_cast<const char*>(&n), 4);
    body.append(reinterpret_cast<const char*>(&handle_type), 4);
    body += handle;
    if (type != FAN_EVENT_INFO_TYPE_FID) body += name + '\0';
    while ((body.size() + 4) % 4) body += '\0';
    // The padding loop above makes the 4-byte header plus the body a multiple of 4. h.len counts
    // both, so it spans this record up to the next one.
    fanotify_event_info_header h{};
    h.info_type = type;
    h.len = static_cast<uint16_t>(body.size() + sizeof h);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
  }

  // The events appended so far, back to back, as one read of the fanotify descriptor returns them.
  std::string bytes;
};

TEST(SensorFileWatch, ReadsMergedAndRenameEvents) {
  EventBuffer buf;
  // One process made and removed one file before the sensor read either.
  buf.event(FAN_CREATE | FAN_DELETE, 7,
            {EventBuffer::fid(FAN_EVENT_INFO_TYPE_DFID_NAME, "dir1", "f"),
             EventBuffer::fid(FAN_EVENT_INFO_TYPE_FID, "file")});
  // A folder rename: the old and new parent, each with a name, plus a plain FID record for the
  // moved folder itself. FAN_ONDIR marks it as a folder.
  buf.event(FAN_RENAME | FAN_ONDIR, 8,
            {EventBuffer::fid(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "dir1", "a"),
             EventBuffer::fid(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "dir2", "b"),
             EventBuffer::fid(FAN_EVENT_INFO_TYPE_FID, "sub")});
  std::vector<FileRecord> out;
  bool overflow = false;
  ASSERT_TRUE(decode_file_events(buf.bytes.data(), buf.bytes.size(), out, overflow));
  EXPECT_FALSE(overflow);
  // Three records: the merged create|delete event splits into two, and the rename stays one.
  ASSERT_EQ(out.size(), 3u);

  // The expected folder key is the 8 fsid bytes, then the 4 bytes of handle type 1, then the
  // handle. The handle-size field is not part of the key.
  const std::string key_prefix = std::string(8, '\x11') + std::string("\x01\0\0\0", 4);
  EXPECT_EQ(out[0].kind, FileKind::Create);
  // For one merged mask, the Create record comes before the Delete.
  EXPECT_EQ(out[1].kind, FileKind::Delete);
  for (int i : {0, 1}) {
    EXPECT_EQ(out[i].pid, 7u);
    EXPECT_EQ(out[i].at.dir, key_prefix + "dir1");
    EXPECT_EQ(out[i].at.name, "f");
    EXPECT_FALSE(out[i].is_dir);
  }
  EXPECT_EQ(out[2].kind, FileKind::Rename);
  EXPECT_TRUE(out[2].is_dir);
  EXPECT_EQ(out[2].at.name, "a");
  EXPECT_EQ(out[2].to.dir, key_prefix + "dir2");
  EXPECT_EQ(out[2].to.name, "b");
  // self holds the moved folder's own handle, taken from the plain FID record.
  EXPECT_EQ(out[2].self, key_prefix + "sub");

  EventBuffer lost;
  lost.event(FAN_Q_OVERFLOW, -1, {});
  // An overflow event carries no records. Decoding still succeeds and only sets the overflow flag.
  ASSERT_TRUE(decode_file_events(lost.bytes.data(), lost.bytes.size(), out, overflow));
  EXPECT_TRUE(overflow);
}

}  // namespace
}  // namespace quellmark::linux_sensor
