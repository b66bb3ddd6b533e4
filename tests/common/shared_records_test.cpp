// Runtime checks of the shared records that their compile-time size and offset checks cannot make:
// the DeviceRequest field accessors, the stream kind names and routing indices, and the byte image of
// the control interface's GUID.
#include "common/control_interface.h"
#include "common/device_config.h"
#include "common/device_request.h"
#include "common/stream_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Views the record as raw bytes, which lets the tests check what lies outside the field just
// written.
const UCHAR* Bytes(const DeviceRequest& r) {
    return reinterpret_cast<const UCHAR*>(&r);
}

TEST(DeviceRequestFields, AccessorsWriteLittleEndianBytesAtTheirOffsetAndNothingElse) {
    struct Case {
        ULONG offset;
        bool wide;
    };
    // First and last field positions, and 64-bit values at offsets that are not 8-byte aligned.
    const Case cases[] = {{0x0C, false}, {0x7C, false}, {0x0C, true},
                          {0x14, true},  {0x78, true},  {0x10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << c.offset << (c.wide ? " u64" : " u32"));
        DeviceRequest r;
        // 0xA5 is not among the bytes of the test value, so a write outside the field is visible.
        std::memset(&r, 0xA5, sizeof r);
        // All eight bytes differ, so a swapped or shifted byte cannot go unnoticed. The lowest,
        // 0x11, must come first in memory.
        const ULONGLONG value = 0x8877665544332211ull;
        const ULONG width = c.wide ? 8 : 4;
        if (c.wide) {
            SetRequestU64(r, c.offset, value);
            EXPECT_EQ(RequestU64(r, c.offset), value);
        } else {
            // The 32-bit case keeps the low half of the value, 0x44332211.
            SetRequestU32(r, c.offset, static_cast<ULONG>(value));
            // Reading back alone would also pass if both accessors shared the same wrong offset or
            // byte order; the byte loop below rules that out.
            EXPECT_EQ(RequestU32(r, c.offset), static_cast<ULONG>(value));
        }
        for (ULONG i = 0; i < sizeof r; ++i) {
            const bool inField = i >= c.offset && i < c.offset + width;
            // For offset 0x14 and byte 0x16 the shift is 16, which gives 0x33.
            const UCHAR expected = inField ? static_cast<UCHAR>(value >> (8 * (i - c.offset))) : 0xA5;
            ASSERT_EQ(Bytes(r)[i], expected) << "byte 0x" << std::hex << i;
        }
    }
}

TEST(DeviceRequestFields, HeaderIsReadableThroughTheAccessors) {
    DeviceRequest r{};
    r.group = REQ_GROUP_SETTINGS;
    r.command = REQ_SET_CONFIG_AND_SAVE;
    EXPECT_EQ(RequestU32(r, 0x00), 3u);
    // Nothing sets this word, so it is 0 from the value initialisation of the record.
    EXPECT_EQ(RequestU32(r, 0x04), 0u);
    EXPECT_EQ(RequestU32(r, 0x08), 9u);
    // The other direction: written through the accessor, read through the named field.
    SetRequestU32(r, 0x08, REQ_GET_CONFIG);
    EXPECT_EQ(r.command, static_cast<ULONG>(REQ_GET_CONFIG));
}

TEST(StreamKinds, NamesFollowTheKindsAndRoutingIndicesCoverTheTable) {
    EXPECT_EQ(std::string(StreamKindNames[MME]), "MME");
    EXPECT_EQ(std::string(StreamKindNames[MMEDOLBY]), "MMEDOLBY");
    EXPECT_EQ(std::string(StreamKindNames[ASIO]), "ASIO");
    EXPECT_EQ(std::string(StreamKindNames[INPUT]), "INPUT");
    EXPECT_EQ(std::string(StreamKindNames[ENDENUM]), "ENDENUM");

    std::set<ULONG> indices;
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG channel = 0; channel < CHANNELS_PER_KIND; ++channel) {
            const ULONG index = RoutingIndex(kind, channel);
            EXPECT_LT(index, ROUTING_ENTRY_COUNT) << "kind " << kind << " channel " << channel;
            indices.insert(index);
        }
    }
    // Each index is below the table size, so as many distinct indices as entries means every entry
    // is reached.
    EXPECT_EQ(indices.size(), ROUTING_ENTRY_COUNT);
}

// The first three groups are integer fields, so 6B1D4F27 lies in memory as 27 4F 1D 6B; the last
// eight bytes are an array and keep their text order.
TEST(ControlInterface, GuidHasTheByteImageOfItsTextForm) {
    // {6B1D4F27-93A0-4C5E-B812-7F3E2D9A0C41}: the first three groups little-endian, the rest in order.
    const UCHAR expected[16] = {0x27, 0x4F, 0x1D, 0x6B, 0xA0, 0x93, 0x5E, 0x4C,
                                0xB8, 0x12, 0x7F, 0x3E, 0x2D, 0x9A, 0x0C, 0x41};
    EXPECT_EQ(std::memcmp(&GUID_DEVINTERFACE_CONTROL, expected, sizeof expected), 0);
}

} // namespace
