#include "service/runtime/Errors.h"
#include "support/TestNames.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/TftpPacket.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::upgrade::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RrqBytes(std::string_view name, std::string_view mode = "octet")
{
    Bytes bytes{0, 1};
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), mode.begin(), mode.end());
    bytes.push_back(0);
    return bytes;
}

// One edge case of the codecs: a name and a check that fails with a message.
struct CodecCase
{
    std::string name;
    std::function<void()> check;
};

class BootpAndTftpCodecs : public testing::TestWithParam<CodecCase>
{
};

TEST_P(BootpAndTftpCodecs, BehaveAsTheWireRequires) { GetParam().check(); }

const CodecCase codecCases[] = {
    {"server_name_stops_at_the_first_zero_byte",
     [] {
         BootpPacket packet;
         packet.SetServerName("stellaris");
         EXPECT_EQ(BootpPacket::Deserialize(packet.Serialize()).GetServerNameString(), "stellaris");
     }},
    {"server_name_without_a_zero_byte_is_all_64_characters",
     [] {
         Bytes bytes(300, 0);
         std::fill(bytes.begin() + 44, bytes.begin() + 108, 'a');
         EXPECT_EQ(BootpPacket::Deserialize(bytes).GetServerNameString(), std::string(64, 'a'));
     }},
    {"a_548_byte_datagram_is_read_from_its_first_300_bytes",
     [] {
         BootpPacket packet;
         packet.Op = 1;
         packet.SetVendor("F2V8.18KR131");
         Bytes bytes = packet.Serialize();
         bytes.resize(548, 0xFF);
         EXPECT_EQ(BootpPacket::Deserialize(bytes), packet);
     }},
    {"a_new_packet_serializes_to_300_zero_bytes", [] { EXPECT_EQ(BootpPacket().Serialize(), Bytes(300, 0)); }},
    {"op_and_xid_travel_big_endian",
     [] {
         BootpPacket packet;
         packet.Op = 2;
         packet.Xid = 258;
         const Bytes bytes = packet.Serialize();
         EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 0, 0, 0, 0, 0, 1, 2}));
     }},
    {"every_field_sits_at_its_offset",
     [] {
         BootpPacket packet;
         packet.Op = 1, packet.Htype = 1, packet.Hlen = 6, packet.Hops = 3;
         packet.Xid = 0x01020304, packet.Secs = 0x0506, packet.Flags = 0x8000;
         packet.Ciaddr = 0xC0A8010A, packet.Yiaddr = 0x0A000001, packet.Siaddr = 0x7F000001, packet.Giaddr = 0xFFFFFFFF;
         packet.Chaddr[0] = 0x5C, packet.Chaddr[15] = 0xEE;
         packet.SetBootFile("firmware.bin");
         const Bytes bytes = packet.Serialize();
         EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 28),
                   (Bytes{1, 1, 6, 3, 1, 2, 3, 4, 5, 6, 0x80, 0, 192, 168, 1, 10, 10, 0, 0, 1, 127, 0, 0, 1, 255, 255, 255, 255}));
         EXPECT_EQ(bytes[28], 0x5C);
         EXPECT_EQ(bytes[43], 0xEE);
         EXPECT_EQ(std::string(bytes.begin() + 108, bytes.begin() + 120), "firmware.bin");
         EXPECT_EQ(BootpPacket::Deserialize(bytes), packet);
     }},
    {"a_70_character_name_is_cut_to_63_and_a_shorter_one_leaves_no_trace",
     [] {
         BootpPacket packet;
         packet.SetServerName(std::string(70, 'x'));
         EXPECT_EQ(packet.GetServerNameString(), std::string(63, 'x'));
         EXPECT_EQ(packet.Sname[63], 0);
         packet.SetServerName("ab");
         EXPECT_EQ(packet.GetServerNameString(), "ab");
         EXPECT_EQ(packet.Sname[2], 0);
         EXPECT_EQ(packet.Sname[62], 0);
     }},
    {"characters_outside_ascii_read_and_write_as_question_marks",
     [] {
         BootpPacket packet;
         packet.SetVendor("a\xC3\xA9");
         EXPECT_EQ(packet.GetVendorString(), "a??");
         packet.Vend[0] = 0xFF;
         EXPECT_EQ(packet.GetVendorString(), "???");
     }},
    {"boot_file_and_vendor_keep_127_and_63_characters",
     [] {
         BootpPacket packet;
         packet.SetBootFile(std::string(200, 'f'));
         packet.SetVendor(std::string(200, 'v'));
         EXPECT_EQ(packet.GetBootFileString().size(), 127u);
         EXPECT_EQ(packet.GetVendorString().size(), 63u);
     }},
    {"fewer_than_300_bytes_are_refused_with_the_count",
     [] {
         try
         {
             BootpPacket::Deserialize(Bytes(299, 0));
             ADD_FAILURE() << "no error";
         }
         catch (const runtime::ArgumentError& error)
         {
             EXPECT_EQ(std::string(error.what()), "BOOTP packet must be at least 300 bytes, got 299. (Parameter 'data')");
         }
     }},
    {"rrq_name_keeps_its_suffix",
     [] { EXPECT_EQ(TftpPacket::ParseRrqFilename(RrqBytes("firmware.bin|F")), "firmware.bin|F"); }},
    {"rrq_of_3_bytes_is_null", [] { EXPECT_EQ(TftpPacket::ParseRrqFilename(Bytes{0, 1, 'a'}), std::nullopt); }},
    {"rrq_with_opcode_2_is_null", [] { EXPECT_EQ(TftpPacket::ParseRrqFilename(Bytes{0, 2, 'a', 0}), std::nullopt); }},
    {"rrq_with_an_empty_name_is_null", [] { EXPECT_EQ(TftpPacket::ParseRrqFilename(Bytes{0, 1, 0, 0}), std::nullopt); }},
    {"rrq_name_without_a_zero_runs_to_the_end",
     [] { EXPECT_EQ(TftpPacket::ParseRrqFilename(Bytes{0, 1, 'a', 'b', 'c'}), "abc"); }},
    {"suffix_is_from_the_last_bar",
     [] {
         EXPECT_EQ(TftpPacket::GetStageSuffix("firmware.bin|F"), "|F");
         EXPECT_EQ(TftpPacket::GetStageSuffix("a|b|D"), "|D");
         EXPECT_EQ(TftpPacket::GetStageSuffix("firmware.bin"), "");
         EXPECT_EQ(TftpPacket::GetStageSuffix("firmware.bin|"), "|");
     }},
    {"data_carries_opcode_block_and_payload",
     [] {
         const Bytes image(1024, 7);
         const Bytes full = TftpPacket::CreateData(1, image, 0, 512);
         EXPECT_EQ(full.size(), 516u);
         EXPECT_EQ(Bytes(full.begin(), full.begin() + 4), (Bytes{0, 3, 0, 1}));
         EXPECT_EQ(TftpPacket::CreateData(1, image, 1024, 0), (Bytes{0, 3, 0, 1}));
         EXPECT_EQ(Bytes(TftpPacket::CreateData(256, image, 0, 1)), (Bytes{0, 3, 1, 0, 7}));
     }},
    {"data_outside_the_image_is_refused",
     [] {
         const Bytes image(100, 0);
         EXPECT_THROW(TftpPacket::CreateData(1, image, 90, 20), runtime::ArgumentError);
         EXPECT_THROW(TftpPacket::CreateData(1, Bytes(1000, 0), 0, 513), runtime::ArgumentError);
     }},
    {"header_reads_opcode_and_block",
     [] {
         EXPECT_EQ(TftpPacket::ParseHeader(Bytes{0, 4, 0, 7}), (TftpPacket::Header{4, 7}));
         EXPECT_THROW(TftpPacket::ParseHeader(Bytes{0, 4, 0}), runtime::ArgumentError);
     }},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, BootpAndTftpCodecs, testing::ValuesIn(codecCases),
                         [](const testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(BootpAndTftpCodecs, EveryTruncationOfARequestIsReadOrRefusedNeverOverrun)
{
    BootpPacket packet;
    packet.Op = 1;
    packet.SetServerName("velmonet_kr");
    const Bytes full = packet.Serialize();
    for (std::size_t length = 0; length <= full.size(); ++length)
    {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        if (length < 300)
            EXPECT_THROW(BootpPacket::Deserialize(cut), runtime::ArgumentError) << length;
        else
            EXPECT_EQ(BootpPacket::Deserialize(cut), packet);
    }
    const Bytes rrq = RrqBytes("firmware.bin|D");
    for (std::size_t length = 0; length <= rrq.size(); ++length)
    {
        const Bytes cut(rrq.begin(), rrq.begin() + static_cast<std::ptrdiff_t>(length));
        const auto name = TftpPacket::ParseRrqFilename(cut);
        if (length < 4)
            EXPECT_EQ(name, std::nullopt) << length;
        else
            EXPECT_EQ(*name, std::string("firmware.bin|D").substr(0, std::min<std::size_t>(length - 2, 14))) << length;
    }
}

} // namespace
} // namespace orvik::upgrade::protocol
