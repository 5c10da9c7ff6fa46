// Maritime identification digits: the country (flag state or coast station) of an MMSI.
//
// The table is one fixed block that lives as long as the library; initialisation
// rewrites it in place, so a worker scanning it never reads freed memory.
#include <array>
#include <cstring>
#include <mutex>

#include "decoders/dsc/dsc_internal.h"
#include "tarvik_frame.h"

namespace dsc {
namespace {

// Turns the leading digits of an MMSI into country names for the decoder's output. The built-in
// list is constant; its rows are copied into a fixed writable table, which the host may then
// change slot by slot and which look-ups scan from the front. One mutex covers every read and
// write of that table. Until the table has been filled a look-up writes nothing, and host changes
// belong after initialisation, which discards them.
struct CountryEntry {
    // Zero marks an unused slot and ends every scan, so it can never stand for a country.
    uint64_t mid;
    // Holds at most 255 bytes of name plus the terminator. The text lives in the entry itself, so
    // rewriting a slot allocates and frees nothing.
    char name[256];
};

// Compact read-only form of a row: the name is only a pointer to a literal, and the text is copied
// when the row goes into the writable table.
struct BuiltIn {
    int mid;
    const char *name;
};

// Rows need not be sorted, since the scan is linear, but rows sharing a number are written out in
// the order they have here. 306 stands three times because three territories share it. No row may
// use 0, which would hide all rows after it.
constexpr BuiltIn kBuiltIn[] = {
    {201, "Albania"},
    {202, "Andorra"},
    {203, "Austria"},
    {204, "Azores"},
    {205, "Belgium"},
    {206, "Belarus"},
    {207, "Bulgaria"},
    {208, "Vatican City State"},
    {209, "Cyprus"},
    {210, "Cyprus"},
    {211, "Germany"},
    {212, "Cyprus"},
    {213, "Georgia"},
    {214, "Moldova"},
    {215, "Malta"},
    {216, "Armenia"},
    {218, "Germany"},
    {219, "Denmark"},
    {220, "Denmark"},
    {224, "Spain"},
    {225, "Spain"},
    {226, "France"},
    {227, "France"},
    {228, "France"},
    {229, "Malta"},
    {230, "Finland"},
    {231, "Faroe Islands"},
    {232, "United Kingdom"},
    {233, "United Kingdom"},
    {234, "United Kingdom"},
    {235, "United Kingdom"},
    {236, "Gibraltar"},
    {237, "Greece"},
    {238, "Croatia"},
    {239, "Greece"},
    {240, "Greece"},
    {241, "Greece"},
    {242, "Morocco"},
    {243, "Hungary"},
    {244, "Netherlands"},
    {245, "Netherlands"},
    {246, "Netherlands"},
    {247, "Italy"},
    {248, "Malta"},
    {249, "Malta"},
    {250, "Ireland"},
    {251, "Iceland"},
    {252, "Liechtenstein"},
    {253, "Luxembourg"},
    {254, "Monaco"},
    {255, "Madeira"},
    {256, "Malta"},
    {257, "Norway"},
    {258, "Norway"},
    {259, "Norway"},
    {261, "Poland"},
    {262, "Montenegro"},
    {263, "Portugal"},
    {264, "Romania"},
    {265, "Sweden"},
    {266, "Sweden"},
    {267, "Slovak Republic"},
    {268, "San Marino"},
    {269, "Switzerland"},
    {270, "Czech Republic"},
    {271, "Turkey"},
    {272, "Ukraine"},
    {273, "Russian Federation"},
    {274, "North Macedonia"},
    {275, "Latvia"},
    {276, "Estonia"},
    {277, "Lithuania"},
    {278, "Slovenia"},
    {279, "Serbia"},
    {301, "Anguilla"},
    {303, "Alaska"},
    {304, "Antigua and Barbuda"},
    {305, "Antigua and Barbuda"},
    {306, "Bonaire, Sint Eustatius and Saba"},
    {306, "Curaçao"},
    {306, "Sint Maarten"},
    {307, "Aruba"},
    {308, "Bahamas"},
    {309, "Bahamas"},
    {310, "Bermuda"},
    {311, "Bahamas"},
    {312, "Belize"},
    {314, "Barbados"},
    {316, "Canada"},
    {319, "Cayman Islands"},
    {321, "Costa Rica"},
    {323, "Cuba"},
    {325, "Dominica"},
    {327, "Dominican Republic"},
    {329, "Guadeloupe"},
    {330, "Grenada"},
    {331, "Greenland"},
    {332, "Guatemala"},
    {334, "Honduras"},
    {336, "Haiti"},
    {338, "United States of America"},
    {339, "Jamaica"},
    {341, "Saint Kitts and Nevis"},
    {343, "Saint Lucia"},
    {345, "Mexico"},
    {347, "Martinique"},
    {348, "Montserrat"},
    {350, "Nicaragua"},
    {351, "Panama"},
    {352, "Panama"},
    {353, "Panama"},
    {354, "Panama"},
    {355, "Panama"},
    {356, "Panama"},
    {357, "Panama"},
    {358, "Puerto Rico"},
    {359, "El Salvador"},
    {361, "Saint Pierre and Miquelon"},
    {362, "Trinidad and Tobago"},
    {364, "Turks and Caicos Islands"},
    {366, "United States of America"},
    {367, "United States of America"},
    {368, "United States of America"},
    {369, "United States of America"},
    {370, "Panama"},
    {371, "Panama"},
    {372, "Panama"},
    {373, "Panama"},
    {374, "Panama"},
    {375, "Saint Vincent and the Grenadines"},
    {376, "Saint Vincent and the Grenadines"},
    {377, "Saint Vincent and the Grenadines"},
    {378, "British Virgin Islands"},
    {379, "United States Virgin Islands"},
    {401, "Afghanistan"},
    {403, "Saudi Arabia"},
    {405, "Bangladesh"},
    {408, "Bahrain"},
    {410, "Bhutan"},
    {412, "China"},
    {413, "China"},
    {414, "China"},
    {416, "Taiwan"},
    {417, "Sri Lanka"},
    {419, "India"},
    {422, "Iran"},
    {423, "Azerbaijan"},
    {425, "Iraq"},
    {428, "Israel"},
    {431, "Japan"},
    {432, "Japan"},
    {434, "Turkmenistan"},
    {436, "Kazakhstan"},
    {437, "Uzbekistan"},
    {438, "Jordan"},
    {440, "Korea"},
    {441, "Korea"},
    {443, "State of Palestine"},
    {445, "Democratic People's Republic of Korea"},
    {447, "Kuwait"},
    {450, "Lebanon"},
    {451, "Kyrgyz Republic"},
    {453, "Macao"},
    {455, "Maldives"},
    {457, "Mongolia"},
    {459, "Nepal"},
    {461, "Oman"},
    {463, "Pakistan"},
    {466, "Qatar"},
    {468, "Syrian Arab Republic"},
    {470, "United Arab Emirates"},
    {471, "United Arab Emirates"},
    {472, "Tajikistan"},
    {473, "Yemen"},
    {475, "Yemen"},
    {477, "Hong Kong"},
    {478, "Bosnia and Herzegovina"},
    {501, "Adelie Land"},
    {503, "Australia"},
    {506, "Myanmar"},
    {508, "Brunei Darussalam"},
    {510, "Micronesia"},
    {511, "Palau"},
    {512, "New Zealand"},
    {514, "Cambodia"},
    {515, "Cambodia"},
    {516, "Christmas Island"},
    {518, "Cook Islands"},
    {520, "Fiji"},
    {523, "Cocos"},
    {525, "Indonesia"},
    {529, "Kiribati"},
    {531, "Lao People's Democratic Republic"},
    {533, "Malaysia"},
    {536, "Northern Mariana Islands"},
    {538, "Marshall Islands"},
    {540, "New Caledonia"},
    {542, "Niue"},
    {544, "Nauru"},
    {546, "French Polynesia"},
    {548, "Philippines"},
    {550, "Timor-Leste"},
    {553, "Papua New Guinea"},
    {555, "Pitcairn Island"},
    {557, "Solomon Islands"},
    {559, "American Samoa"},
    {561, "Samoa"},
    {563, "Singapore"},
    {564, "Singapore"},
    {565, "Singapore"},
    {566, "Singapore"},
    {567, "Thailand"},
    {570, "Tonga"},
    {572, "Tuvalu"},
    {574, "Viet Nam"},
    {576, "Vanuatu"},
    {577, "Vanuatu"},
    {578, "Wallis and Futuna Islands"},
    {601, "South Africa"},
    {603, "Angola"},
    {605, "Algeria"},
    {607, "Saint Paul and Amsterdam Islands"},
    {608, "Ascension Island"},
    {609, "Burundi"},
    {610, "Benin"},
    {611, "Botswana"},
    {612, "Central African Republic"},
    {613, "Cameroon"},
    {615, "Congo"},
    {616, "Comoros"},
    {617, "Cabo Verde"},
    {618, "Crozet Archipelago"},
    {619, "Côte d'Ivoire"},
    {620, "Comoros"},
    {621, "Djibouti"},
    {622, "Egypt"},
    {624, "Ethiopia"},
    {625, "Eritrea"},
    {626, "Gabonese Republic"},
    {627, "Ghana"},
    {629, "Gambia"},
    {630, "Guinea-Bissau"},
    {631, "Equatorial Guinea"},
    {632, "Guinea"},
    {633, "Burkina Faso"},
    {634, "Kenya"},
    {635, "Kerguelen Islands"},
    {636, "Liberia"},
    {637, "Liberia"},
    {638, "South Sudan"},
    {642, "Libya"},
    {644, "Lesotho"},
    {645, "Mauritius"},
    {647, "Madagascar"},
    {649, "Mali"},
    {650, "Mozambique"},
    {654, "Mauritania"},
    {655, "Malawi"},
    {656, "Niger"},
    {657, "Nigeria"},
    {659, "Namibia"},
    {660, "Reunion"},
    {661, "Rwanda"},
    {662, "Sudan"},
    {663, "Senegal"},
    {664, "Seychelles"},
    {665, "Saint Helena"},
    {666, "Somalia"},
    {667, "Sierra Leone"},
    {668, "Sao Tome and Principe"},
    {669, "Eswatini"},
    {670, "Chad"},
    {671, "Togolese Republic"},
    {672, "Tunisia"},
    {674, "Tanzania"},
    {675, "Uganda"},
    {676, "Democratic Republic of the Congo"},
    {677, "Tanzania"},
    {678, "Zambia"},
    {679, "Zimbabwe"},
    {701, "Argentine Republic"},
    {710, "Brazil"},
    {720, "Bolivia"},
    {725, "Chile"},
    {730, "Colombia"},
    {735, "Ecuador"},
    {740, "Falkland Islands"},
    {745, "Guiana"},
    {750, "Guyana"},
    {755, "Paraguay"},
    {760, "Peru"},
    {765, "Suriname"},
    {770, "Uruguay"},
    {775, "Venezuela"},
};
// Stops the build when a row is added or lost by accident; change the number together with the
// list.
static_assert(sizeof kBuiltIn / sizeof kBuiltIn[0] == 294);

// Filled from index 0 without gaps, because look-ups stop at the first entry whose mid is 0. A row
// placed beyond such an entry is stored but not found until the gap is filled.
std::array<CountryEntry, TARVIK_DSC_COUNTRY_ENTRIES> gCountries{};
// Host writes (SetCountry, initialisation) and look-ups from the workers take turns.
std::mutex gCountryLock;

// Takes no lock itself, so the caller must already hold gCountryLock. The name must not be null.
void Store(CountryEntry &e, uint64_t mid, const char *name) {
    e.mid = mid;
    // Copies at most 255 bytes and pads the rest with zeros, so nothing of a longer earlier name
    // remains in the slot.
    std::strncpy(e.name, name, sizeof e.name - 1);
    // strncpy writes no terminator when the name has 255 bytes or more; such a name is cut here.
    e.name[sizeof e.name - 1] = '\0';
}

}  // namespace

// Writes " - name" for each table row that matches, up to kMaxNamesPerMmsi, and nothing when no
// row does. For 306001234 the built-in rows give Bonaire, Curaçao and Sint Maarten in that order,
// as far as the limit allows.
void AppendCountryNames(unsigned mmsi, Writer &w) {
    // A coast station's number begins with two zeros, which are lost in an integer: 002320001
    // arrives as 2320001, and 2320001 / 10000 = 232. A ship's 232001234 has all nine digits, and
    // 232001234 / 1000000 = 232.
    uint64_t key = mmsi < 10000000u ? mmsi / 10000u : mmsi / 1000000u;
    // Held through the writing as well, because the names are read straight from the table.
    // Nothing called from the loop may take this lock again.
    std::lock_guard<std::mutex> lock(gCountryLock);
    int written = 0;
    for (const auto &e : gCountries) {
        // Tested before the comparison, so an MMSI below 10000, whose key is 0, does not match the
        // empty entries.
        if (e.mid == 0) break;
        // The scan goes on past the first match because a number may have several rows; once the
        // limit is reached, further matches are skipped.
        if (e.mid == key && written < kMaxNamesPerMmsi) {
            w.Put(" - %s", e.name);
            ++written;
        }
    }
}

}  // namespace dsc

using namespace dsc;

// Overwrites the leading slots, one per built-in row, and leaves later ones as they are, so host
// rows beyond the list survive a call made on its own.
void read_countries(void) {
    std::lock_guard<std::mutex> lock(gCountryLock);
    size_t i = 0;
    // The index is not checked, so the table must have at least as many entries as the built-in
    // list.
    for (const auto &b : kBuiltIn) Store(gCountries[i++], static_cast<uint64_t>(b.mid), b.name);
}

// Brings the table back to exactly the built-in list, whatever the host had set.
void gmdss_init(void) {
    {
        // The inner scope releases the lock before read_countries takes it; std::mutex is not
        // recursive, and locking it twice on one thread would hang or worse.
        std::lock_guard<std::mutex> lock(gCountryLock);
        // Clears every slot, including those past the built-in rows, which the refill does not
        // touch.
        for (auto &e : gCountries) e = CountryEntry{};
    }
    read_countries();
}

// Replaces one slot, and returns the stored name, or null when the arguments are refused. The
// pointer leads into the table, so its text changes when that slot is next rewritten. A mid of 0
// ends the scan at this slot and hides all rows after it.
const char *SetCountry(int index, int mid, const char *name) {
    // Refused calls return before the lock is taken and leave the table unchanged.
    if (index < 0 || index >= TARVIK_DSC_COUNTRY_ENTRIES || name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gCountryLock);
    // Going through unsigned keeps a negative mid from being sign-extended to 64 bits: -1 is
    // stored as 4294967295. With a 32-bit MMSI the largest key is 4294, so such a row matches
    // nothing, yet being nonzero it does not end the scan.
    Store(gCountries[static_cast<size_t>(index)], static_cast<uint64_t>(static_cast<unsigned>(mid)), name);
    return gCountries[static_cast<size_t>(index)].name;
}
