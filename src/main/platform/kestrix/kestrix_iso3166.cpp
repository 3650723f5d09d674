// ISO 3166-1 numeric country codes to their alpha-2 codes.
#include <kestrix/kestrix_types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace {

// Looks up the two-letter country code for an ISO 3166-1 number. The rows live in one constant
// table ordered by number, and the exported function runs a binary search over it. That search
// gives right answers only while the order holds, so the order and the row count are checked when
// the file is compiled. The three characters of alpha2 hold two letters and the terminating zero,
// which lets the lookup return the field directly as a C string.
struct iso3166_country {
    uint16_t numeric;
    char alpha2[3];
};

// Every officially assigned code, sorted by number for the binary search.
constexpr iso3166_country iso3166_countries[] = {
    {4, "AF"},   {8, "AL"},   {10, "AQ"},  {12, "DZ"},  {16, "AS"},  {20, "AD"},  {24, "AO"},  {28, "AG"},
    {31, "AZ"},  {32, "AR"},  {36, "AU"},  {40, "AT"},  {44, "BS"},  {48, "BH"},  {50, "BD"},  {51, "AM"},
    {52, "BB"},  {56, "BE"},  {60, "BM"},  {64, "BT"},  {68, "BO"},  {70, "BA"},  {72, "BW"},  {74, "BV"},
    {76, "BR"},  {84, "BZ"},  {86, "IO"},  {90, "SB"},  {92, "VG"},  {96, "BN"},  {100, "BG"}, {104, "MM"},
    {108, "BI"}, {112, "BY"}, {116, "KH"}, {120, "CM"}, {124, "CA"}, {132, "CV"}, {136, "KY"}, {140, "CF"},
    {144, "LK"}, {148, "TD"}, {152, "CL"}, {156, "CN"}, {158, "TW"}, {162, "CX"}, {166, "CC"}, {170, "CO"},
    {174, "KM"}, {175, "YT"}, {178, "CG"}, {180, "CD"}, {184, "CK"}, {188, "CR"}, {191, "HR"}, {192, "CU"},
    {196, "CY"}, {203, "CZ"}, {204, "BJ"}, {208, "DK"}, {212, "DM"}, {214, "DO"}, {218, "EC"}, {222, "SV"},
    {226, "GQ"}, {231, "ET"}, {232, "ER"}, {233, "EE"}, {234, "FO"}, {238, "FK"}, {239, "GS"}, {242, "FJ"},
    {246, "FI"}, {248, "AX"}, {250, "FR"}, {254, "GF"}, {258, "PF"}, {260, "TF"}, {262, "DJ"}, {266, "GA"},
    {268, "GE"}, {270, "GM"}, {275, "PS"}, {276, "DE"}, {288, "GH"}, {292, "GI"}, {296, "KI"}, {300, "GR"},
    {304, "GL"}, {308, "GD"}, {312, "GP"}, {316, "GU"}, {320, "GT"}, {324, "GN"}, {328, "GY"}, {332, "HT"},
    {334, "HM"}, {336, "VA"}, {340, "HN"}, {344, "HK"}, {348, "HU"}, {352, "IS"}, {356, "IN"}, {360, "ID"},
    {364, "IR"}, {368, "IQ"}, {372, "IE"}, {376, "IL"}, {380, "IT"}, {384, "CI"}, {388, "JM"}, {392, "JP"},
    {398, "KZ"}, {400, "JO"}, {404, "KE"}, {408, "KP"}, {410, "KR"}, {414, "KW"}, {417, "KG"}, {418, "LA"},
    {422, "LB"}, {426, "LS"}, {428, "LV"}, {430, "LR"}, {434, "LY"}, {438, "LI"}, {440, "LT"}, {442, "LU"},
    {446, "MO"}, {450, "MG"}, {454, "MW"}, {458, "MY"}, {462, "MV"}, {466, "ML"}, {470, "MT"}, {474, "MQ"},
    {478, "MR"}, {480, "MU"}, {484, "MX"}, {492, "MC"}, {496, "MN"}, {498, "MD"}, {499, "ME"}, {500, "MS"},
    {504, "MA"}, {508, "MZ"}, {512, "OM"}, {516, "NA"}, {520, "NR"}, {524, "NP"}, {528, "NL"}, {531, "CW"},
    {533, "AW"}, {534, "SX"}, {535, "BQ"}, {540, "NC"}, {548, "VU"}, {554, "NZ"}, {558, "NI"}, {562, "NE"},
    {566, "NG"}, {570, "NU"}, {574, "NF"}, {578, "NO"}, {580, "MP"}, {581, "UM"}, {583, "FM"}, {584, "MH"},
    {585, "PW"}, {586, "PK"}, {591, "PA"}, {598, "PG"}, {600, "PY"}, {604, "PE"}, {608, "PH"}, {612, "PN"},
    {616, "PL"}, {620, "PT"}, {624, "GW"}, {626, "TL"}, {630, "PR"}, {634, "QA"}, {638, "RE"}, {642, "RO"},
    {643, "RU"}, {646, "RW"}, {652, "BL"}, {654, "SH"}, {659, "KN"}, {660, "AI"}, {662, "LC"}, {663, "MF"},
    {666, "PM"}, {670, "VC"}, {674, "SM"}, {678, "ST"}, {682, "SA"}, {686, "SN"}, {688, "RS"}, {690, "SC"},
    {694, "SL"}, {702, "SG"}, {703, "SK"}, {704, "VN"}, {705, "SI"}, {706, "SO"}, {710, "ZA"}, {716, "ZW"},
    {724, "ES"}, {728, "SS"}, {729, "SD"}, {732, "EH"}, {740, "SR"}, {744, "SJ"}, {748, "SZ"}, {752, "SE"},
    {756, "CH"}, {760, "SY"}, {762, "TJ"}, {764, "TH"}, {768, "TG"}, {772, "TK"}, {776, "TO"}, {780, "TT"},
    {784, "AE"}, {788, "TN"}, {792, "TR"}, {795, "TM"}, {796, "TC"}, {798, "TV"}, {800, "UG"}, {804, "UA"},
    {807, "MK"}, {818, "EG"}, {826, "GB"}, {831, "GG"}, {832, "JE"}, {833, "IM"}, {834, "TZ"}, {840, "US"},
    {850, "VI"}, {854, "BF"}, {858, "UY"}, {860, "UZ"}, {862, "VE"}, {876, "WF"}, {882, "WS"}, {887, "YE"},
    {894, "ZM"},
};

// Compares each row with the one before it. Equal numbers fail as well, so a duplicate code stops
// the build just as a misplaced row does.
constexpr bool is_sorted_by_number() {
    for (std::size_t i = 1; i < std::size(iso3166_countries); ++i)
        if (iso3166_countries[i - 1].numeric >= iso3166_countries[i].numeric) return false;
    return true;
}
static_assert(is_sorted_by_number(), "the country table must stay sorted for the binary search");
// Catches a row that was dropped or added without disturbing the order, which the check above
// would let through.
static_assert(std::size(iso3166_countries) == 249, "ISO 3166-1 assigns 249 codes");

}  // namespace

// Returns a pointer into the constant table: it stays valid for as long as the library is loaded,
// and the caller must not free it. An unassigned number gives null, so the result needs a test
// before use.
extern "C" KESTRIX_API const char* kestrix_get_iso3166_alpha_from_num(uint16_t numeric) {
    auto const* end = std::end(iso3166_countries);
    // Finds the first row whose number is not below the one asked for, which need not be an equal
    // one.
    auto const* found = std::lower_bound(std::begin(iso3166_countries), end, numeric,
                                         [](iso3166_country const& c, uint16_t n) { return c.numeric < n; });
    // The end test must come first, because a number above 894 finds no row to look at. The
    // comparison then rejects gaps: 841 lands on the row for 850 and gives null, while 840 matches
    // its row and gives US.
    if (found == end || found->numeric != numeric) return nullptr;
    return found->alpha2;
}
