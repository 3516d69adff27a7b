/*
 * Tests the XMP packet rewriting and the companion-data detection by feeding string packets in as
 * bytes. The helper rewritten checks and strips the signature that rewrite_xmp puts in front of
 * its output, so each case compares only the packet body. Table-driven cases stream their name or
 * packet into the failure message.
 */
#include "formats/xmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvelo::formats {
namespace xmp_test {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The explicit length of 29 keeps the trailing NUL byte, which construction from the literal alone
// would stop before.
const std::string_view signature("http://ns.adobe.com/xap/1.0/\0", 29);

// Returns what follows the signature, after first checking that the output begins with it.
std::string rewritten(std::string_view packet) {
    const auto out = rewrite_xmp(bytes(packet));
    const std::string all(out.begin(), out.end());
    EXPECT_EQ(all.substr(0, signature.size()), signature);
    return all.substr(signature.size());
}

TEST(RewriteXmp, EditsOrientationAndExtendedNote) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Expected behaviour: orientation values 2 to 8 in either attribute or element form become 1.
    // Values 0 and 9, single quotes and blanks around the equals sign are left alone. Only the
    // first HasExtendedXMP attribute is removed, together with the whitespace before it, so
    // "\t\r\n xmpNote:HasExtendedXMP=\"A\"/>" leaves just "/>".
    const std::vector<Case> cases = {
        {"attribute 6", R"(<d tiff:Orientation="6"/>)", R"(<d tiff:Orientation="1"/>)"},
        {"element 8", "<tiff:Orientation>8</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
        {"both forms", R"(a tiff:Orientation="3" <tiff:Orientation>5</tiff:Orientation>)",
         R"(a tiff:Orientation="1" <tiff:Orientation>1</tiff:Orientation>)"},
        {"two attributes", R"(tiff:Orientation="7" tiff:Orientation="2")", R"(tiff:Orientation="1" tiff:Orientation="1")"},
        {"value 9 kept", R"(tiff:Orientation="9")", R"(tiff:Orientation="9")"},
        {"value 0 kept", R"(tiff:Orientation="0")", R"(tiff:Orientation="0")"},
        {"single quotes kept", "tiff:Orientation='6'", "tiff:Orientation='6'"},
        {"blanks around equals kept", R"(tiff:Orientation = "6")", R"(tiff:Orientation = "6")"},
        // The value must lie before the end of the packet.
        {"value is last byte", R"(tiff:Orientation="6)", R"(tiff:Orientation="1)"},
        {"pattern at the very end", R"(xx tiff:Orientation=")", R"(xx tiff:Orientation=")"},
        {"18 bytes only", R"(tiff:Orientation=")", R"(tiff:Orientation=")"},
        {"extended note on its own line",
         "<rdf:Description a=\"1\"\n   xmpNote:HasExtendedXMP=\"ABCDEF0123\"\n   b=\"2\"/>",
         "<rdf:Description a=\"1\"\n   b=\"2\"/>"},
        {"only the first extended note",
         "<x a=\"1\" xmpNote:HasExtendedXMP=\"A\" xmpNote:HasExtendedXMP=\"B\"/>",
         "<x a=\"1\" xmpNote:HasExtendedXMP=\"B\"/>"},
        {"extended note without closing quote", "<x xmpNote:HasExtendedXMP=\"ABC", "<x xmpNote:HasExtendedXMP=\"ABC"},
        {"extended note at packet start", "\t\r\n xmpNote:HasExtendedXMP=\"A\"/>", "/>"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.name;
}

TEST(RewriteXmp, OutputIsSignaturePlusPacketAtMost) {
    const std::string packet = "<x:xmpmeta>plain</x:xmpmeta>";
    const auto out = rewrite_xmp(bytes(packet));
    // A packet with nothing to edit comes back unchanged, so the output is its 28 bytes plus the
    // 29-byte signature, 57 in total.
    EXPECT_EQ(out.size(), packet.size() + 29);
    EXPECT_EQ(rewrite_xmp({}).size(), 29u);
}

TEST(XmpCompanionData, DetectsGainMapAndMotionPhoto) {
    struct Case {
        std::string packet;
        bool companion;
    };
    // A packet counts as companion data when it contains "hdrgm:", "GCamera:MotionPhoto" or
    // "Container:Directory". "hdrgm" without the colon, a truncated "Container:Director" and
    // GCamera:MicroVideo do not count.
    const std::vector<Case> cases = {
        {R"(<d hdrgm:Version="1.0"/>)", true},
        {"hdrgm:", true},
        {"hdrgm", false},
        {" hdrgm:", true},
        {"<Container:Directory><rdf:Seq/></Container:Directory>", true},
        {R"(<d GCamera:MotionPhoto="1"/>)", true},
        {"GCamera:MotionPhoto", true},
        {"Container:Directory", true},
        {"Container:Director", false},
        {R"(<d tiff:Orientation="6" GCamera:MicroVideo="0"/>)", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(xmp_describes_companion_data(bytes(c.packet)), c.companion) << c.packet;
}

}  // namespace
}  // namespace xmp_test
}  // namespace karvelo::formats
