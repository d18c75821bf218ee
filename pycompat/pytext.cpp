/*
 * Reproduces Python's handling of text on UTF-8 byte strings: decoding and encoding, repr,
 * stripping, number parsing and path splitting. Decoding rests on next_step, which classifies the
 * bytes at one position as a good sequence or a bad range; its callers differ in whether they
 * throw, replace, escape or wait for more input. py_int and py_float first reduce their text to
 * ASCII through number_ascii, parse that, and quote the original text in errors. Utf8Checker
 * carries state between calls: chunks go to feed in stream order, then finish reports a cut-off
 * tail and resets it. The path and ASCII case helpers work on bytes alone.
 */
#include "pycompat/pytext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "pycompat/pyerrors.h"

namespace vgf {

namespace {

// Both ends belong to the range, so a single code point has lo == hi. The search in py_isprintable
// looks at one candidate range, which works only while the table stays ascending and free of
// overlaps.
struct CodeRange {
    char32_t lo, hi;
};

// Code points above ASCII for which str.isprintable() is false (Unicode 13.0,
// the database of the host version), as sorted closed ranges.
constexpr CodeRange kNonPrintable[] = {
    {0x80, 0xA0}, {0xAD, 0xAD}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C},
    {0x590, 0x590}, {0x5C8, 0x5CF}, {0x5EB, 0x5EE}, {0x5F5, 0x605}, {0x61C, 0x61D},
    {0x6DD, 0x6DD}, {0x70E, 0x70F}, {0x74B, 0x74C}, {0x7B2, 0x7BF}, {0x7FB, 0x7FC},
    {0x82E, 0x82F}, {0x83F, 0x83F}, {0x85C, 0x85D}, {0x85F, 0x85F}, {0x86B, 0x89F},
    {0x8B5, 0x8B5}, {0x8C8, 0x8D2}, {0x8E2, 0x8E2}, {0x984, 0x984}, {0x98D, 0x98E},
    {0x991, 0x992}, {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BB},
    {0x9C5, 0x9C6}, {0x9C9, 0x9CA}, {0x9CF, 0x9D6}, {0x9D8, 0x9DB}, {0x9DE, 0x9DE},
    {0x9E4, 0x9E5}, {0x9FF, 0xA00}, {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12},
    {0xA29, 0xA29}, {0xA31, 0xA31}, {0xA34, 0xA34}, {0xA37, 0xA37}, {0xA3A, 0xA3B},
    {0xA3D, 0xA3D}, {0xA43, 0xA46}, {0xA49, 0xA4A}, {0xA4E, 0xA50}, {0xA52, 0xA58},
    {0xA5D, 0xA5D}, {0xA5F, 0xA65}, {0xA77, 0xA80}, {0xA84, 0xA84}, {0xA8E, 0xA8E},
    {0xA92, 0xA92}, {0xAA9, 0xAA9}, {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABB},
    {0xAC6, 0xAC6}, {0xACA, 0xACA}, {0xACE, 0xACF}, {0xAD1, 0xADF}, {0xAE4, 0xAE5},
    {0xAF2, 0xAF8}, {0xB00, 0xB00}, {0xB04, 0xB04}, {0xB0D, 0xB0E}, {0xB11, 0xB12},
    {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34}, {0xB3A, 0xB3B}, {0xB45, 0xB46},
    {0xB49, 0xB4A}, {0xB4E, 0xB54}, {0xB58, 0xB5B}, {0xB5E, 0xB5E}, {0xB64, 0xB65},
    {0xB78, 0xB81}, {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98},
    {0xB9B, 0xB9B}, {0xB9D, 0xB9D}, {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD},
    {0xBBA, 0xBBD}, {0xBC3, 0xBC5}, {0xBC9, 0xBC9}, {0xBCE, 0xBCF}, {0xBD1, 0xBD6},
    {0xBD8, 0xBE5}, {0xBFB, 0xBFF}, {0xC0D, 0xC0D}, {0xC11, 0xC11}, {0xC29, 0xC29},
    {0xC3A, 0xC3C}, {0xC45, 0xC45}, {0xC49, 0xC49}, {0xC4E, 0xC54}, {0xC57, 0xC57},
    {0xC5B, 0xC5F}, {0xC64, 0xC65}, {0xC70, 0xC76}, {0xC8D, 0xC8D}, {0xC91, 0xC91},
    {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBB}, {0xCC5, 0xCC5}, {0xCC9, 0xCC9},
    {0xCCE, 0xCD4}, {0xCD7, 0xCDD}, {0xCDF, 0xCDF}, {0xCE4, 0xCE5}, {0xCF0, 0xCF0},
    {0xCF3, 0xCFF}, {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD45, 0xD45}, {0xD49, 0xD49},
    {0xD50, 0xD53}, {0xD64, 0xD65}, {0xD80, 0xD80}, {0xD84, 0xD84}, {0xD97, 0xD99},
    {0xDB2, 0xDB2}, {0xDBC, 0xDBC}, {0xDBE, 0xDBF}, {0xDC7, 0xDC9}, {0xDCB, 0xDCE},
    {0xDD5, 0xDD5}, {0xDD7, 0xDD7}, {0xDE0, 0xDE5}, {0xDF0, 0xDF1}, {0xDF5, 0xE00},
    {0xE3B, 0xE3E}, {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85}, {0xE8B, 0xE8B},
    {0xEA4, 0xEA4}, {0xEA6, 0xEA6}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xEC7},
    {0xECE, 0xECF}, {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF48, 0xF48}, {0xF6D, 0xF70},
    {0xF98, 0xF98}, {0xFBD, 0xFBD}, {0xFCD, 0xFCD}, {0xFDB, 0xFFF}, {0x10C6, 0x10C6},
    {0x10C8, 0x10CC}, {0x10CE, 0x10CF}, {0x1249, 0x1249}, {0x124E, 0x124F},
    {0x1257, 0x1257}, {0x1259, 0x1259}, {0x125E, 0x125F}, {0x1289, 0x1289},
    {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7}, {0x12BF, 0x12BF},
    {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311},
    {0x1316, 0x1317}, {0x135B, 0x135C}, {0x137D, 0x137F}, {0x139A, 0x139F},
    {0x13F6, 0x13F7}, {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F},
    {0x16F9, 0x16FF}, {0x170D, 0x170D}, {0x1715, 0x171F}, {0x1737, 0x173F},
    {0x1754, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x1771}, {0x1774, 0x177F},
    {0x17DE, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180E, 0x180F},
    {0x181A, 0x181F}, {0x1879, 0x187F}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF},
    {0x191F, 0x191F}, {0x192C, 0x192F}, {0x193C, 0x193F}, {0x1941, 0x1943},
    {0x196E, 0x196F}, {0x1975, 0x197F}, {0x19AC, 0x19AF}, {0x19CA, 0x19CF},
    {0x19DB, 0x19DD}, {0x1A1C, 0x1A1D}, {0x1A5F, 0x1A5F}, {0x1A7D, 0x1A7E},
    {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1AAF}, {0x1AC1, 0x1AFF},
    {0x1B4C, 0x1B4F}, {0x1B7D, 0x1B7F}, {0x1BF4, 0x1BFB}, {0x1C38, 0x1C3A},
    {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F}, {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CCF},
    {0x1CFB, 0x1CFF}, {0x1DFA, 0x1DFA}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F},
    {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A},
    {0x1F5C, 0x1F5C}, {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5},
    {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5}, {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1},
    {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C0, 0x20CF},
    {0x20F1, 0x20FF}, {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F},
    {0x2B74, 0x2B75}, {0x2B96, 0x2B96}, {0x2C2F, 0x2C2F}, {0x2C5F, 0x2C5F},
    {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F},
    {0x2D68, 0x2D6E}, {0x2D71, 0x2D7E}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7},
    {0x2DAF, 0x2DAF}, {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7},
    {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7}, {0x2DDF, 0x2DDF}, {0x2E53, 0x2E7F},
    {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF}, {0x2FFC, 0x3000},
    {0x3040, 0x3040}, {0x3097, 0x3098}, {0x3100, 0x3104}, {0x3130, 0x3130},
    {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0x9FFD, 0x9FFF},
    {0xA48D, 0xA48F}, {0xA4C7, 0xA4CF}, {0xA62C, 0xA63F}, {0xA6F8, 0xA6FF},
    {0xA7C0, 0xA7C1}, {0xA7CB, 0xA7F4}, {0xA82D, 0xA82F}, {0xA83A, 0xA83F},
    {0xA878, 0xA87F}, {0xA8C6, 0xA8CD}, {0xA8DA, 0xA8DF}, {0xA954, 0xA95E},
    {0xA97D, 0xA97F}, {0xA9CE, 0xA9CE}, {0xA9DA, 0xA9DD}, {0xA9FF, 0xA9FF},
    {0xAA37, 0xAA3F}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B}, {0xAAC3, 0xAADA},
    {0xAAF7, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F},
    {0xAB27, 0xAB27}, {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABEE, 0xABEF},
    {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF}, {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF},
    {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12}, {0xFB18, 0xFB1C},
    {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F}, {0xFB42, 0xFB42},
    {0xFB45, 0xFB45}, {0xFBC2, 0xFBD2}, {0xFD40, 0xFD4F}, {0xFD90, 0xFD91},
    {0xFDC8, 0xFDEF}, {0xFDFE, 0xFDFF}, {0xFE1A, 0xFE1F}, {0xFE53, 0xFE53},
    {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFE75, 0xFE75}, {0xFEFD, 0xFF00},
    {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1}, {0xFFD8, 0xFFD9},
    {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E},
    {0x1004E, 0x1004F}, {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106},
    {0x10134, 0x10136}, {0x1018F, 0x1018F}, {0x1019D, 0x1019F}, {0x101A1, 0x101CF},
    {0x101FE, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102DF}, {0x102FC, 0x102FF},
    {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x1037B, 0x1037F}, {0x1039E, 0x1039E},
    {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF},
    {0x104D4, 0x104D7}, {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E},
    {0x10570, 0x105FF}, {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x107FF},
    {0x10806, 0x10807}, {0x10809, 0x10809}, {0x10836, 0x10836}, {0x10839, 0x1083B},
    {0x1083D, 0x1083E}, {0x10856, 0x10856}, {0x1089F, 0x108A6}, {0x108B0, 0x108DF},
    {0x108F3, 0x108F3}, {0x108F6, 0x108FA}, {0x1091C, 0x1091E}, {0x1093A, 0x1093E},
    {0x10940, 0x1097F}, {0x109B8, 0x109BB}, {0x109D0, 0x109D1}, {0x10A04, 0x10A04},
    {0x10A07, 0x10A0B}, {0x10A14, 0x10A14}, {0x10A18, 0x10A18}, {0x10A36, 0x10A37},
    {0x10A3B, 0x10A3E}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F}, {0x10AA0, 0x10ABF},
    {0x10AE7, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57},
    {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF},
    {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D28, 0x10D2F},
    {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAA}, {0x10EAE, 0x10EAF},
    {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F5A, 0x10FAF}, {0x10FCC, 0x10FDF},
    {0x10FF7, 0x10FFF}, {0x1104E, 0x11051}, {0x11070, 0x1107E}, {0x110BD, 0x110BD},
    {0x110C2, 0x110CF}, {0x110E9, 0x110EF}, {0x110FA, 0x110FF}, {0x11135, 0x11135},
    {0x11148, 0x1114F}, {0x11177, 0x1117F}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF},
    {0x11212, 0x11212}, {0x1123F, 0x1127F}, {0x11287, 0x11287}, {0x11289, 0x11289},
    {0x1128E, 0x1128E}, {0x1129E, 0x1129E}, {0x112AA, 0x112AF}, {0x112EB, 0x112EF},
    {0x112FA, 0x112FF}, {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312},
    {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133A},
    {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F}, {0x11351, 0x11356},
    {0x11358, 0x1135C}, {0x11364, 0x11365}, {0x1136D, 0x1136F}, {0x11375, 0x113FF},
    {0x1145C, 0x1145C}, {0x11462, 0x1147F}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115B6, 0x115B7}, {0x115DE, 0x115FF}, {0x11645, 0x1164F}, {0x1165A, 0x1165F},
    {0x1166D, 0x1167F}, {0x116B9, 0x116BF}, {0x116CA, 0x116FF}, {0x1171B, 0x1171C},
    {0x1172C, 0x1172F}, {0x11740, 0x117FF}, {0x1183C, 0x1189F}, {0x118F3, 0x118FE},
    {0x11907, 0x11908}, {0x1190A, 0x1190B}, {0x11914, 0x11914}, {0x11917, 0x11917},
    {0x11936, 0x11936}, {0x11939, 0x1193A}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D8, 0x119D9}, {0x119E5, 0x119FF}, {0x11A48, 0x11A4F},
    {0x11AA3, 0x11ABF}, {0x11AF9, 0x11BFF}, {0x11C09, 0x11C09}, {0x11C37, 0x11C37},
    {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F}, {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8},
    {0x11CB7, 0x11CFF}, {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39},
    {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E}, {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F},
    {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D8F}, {0x11D92, 0x11D92},
    {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF}, {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF},
    {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF}, {0x1246F, 0x1246F}, {0x12475, 0x1247F},
    {0x12544, 0x12FFF}, {0x1342F, 0x143FF}, {0x14647, 0x167FF}, {0x16A39, 0x16A3F},
    {0x16A5F, 0x16A5F}, {0x16A6A, 0x16A6D}, {0x16A70, 0x16ACF}, {0x16AEE, 0x16AEF},
    {0x16AF6, 0x16AFF}, {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62},
    {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E},
    {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF}, {0x16FE5, 0x16FEF}, {0x16FF2, 0x16FFF},
    {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFFF}, {0x1B11F, 0x1B14F},
    {0x1B153, 0x1B163}, {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F},
    {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B}, {0x1BCA0, 0x1CFFF},
    {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128}, {0x1D173, 0x1D17A}, {0x1D1E9, 0x1D1FF},
    {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF},
    {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4},
    {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC},
    {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515},
    {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545},
    {0x1D547, 0x1D549}, {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD},
    {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0}, {0x1DAB0, 0x1DFFF}, {0x1E007, 0x1E007},
    {0x1E019, 0x1E01A}, {0x1E022, 0x1E022}, {0x1E025, 0x1E025}, {0x1E02B, 0x1E0FF},
    {0x1E12D, 0x1E12F}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D}, {0x1E150, 0x1E2BF},
    {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7FF}, {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF},
    {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00},
    {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04}, {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23},
    {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38},
    {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48},
    {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53},
    {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C},
    {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60}, {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66},
    {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D},
    {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4},
    {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F},
    {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0},
    {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5}, {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F},
    {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DF},
    {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF},
    {0x1F7EC, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F},
    {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF}, {0x1F979, 0x1F979},
    {0x1F9CC, 0x1F9CC}, {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F}, {0x1FA75, 0x1FA77},
    {0x1FA7B, 0x1FA7F}, {0x1FA87, 0x1FA8F}, {0x1FAA9, 0x1FAAF}, {0x1FAB7, 0x1FABF},
    {0x1FAC3, 0x1FACF}, {0x1FAD7, 0x1FAFF}, {0x1FB93, 0x1FB93}, {0x1FBCB, 0x1FBEF},
    {0x1FBFA, 0x1FFFF}, {0x2A6DE, 0x2A6FF}, {0x2B735, 0x2B73F}, {0x2B81E, 0x2B81F},
    {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

// Code points of the digit 0 of each Unicode decimal digit run above ASCII;
// the digits 1..9 follow each of them.
constexpr char32_t kDigitZeros[] = {
    0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xAE6, 0xB66, 0xBE6, 0xC66, 0xCE6, 0xD66,
    0xDE6, 0xE50, 0xED0, 0xF20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80,
    0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50,
    0xABF0, 0xFF10, 0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
    0x16A60, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0,
    0x1E950, 0x1FBF0,
};

// Utf8Checker::feed compares Step::reason with this pointer, not with its characters, to tell a
// cut-off sequence from an invalid one. next_step must therefore return this very constant; an
// equal literal elsewhere might have another address.
constexpr const char* kUnexpectedEnd = "unexpected end of data";

// One step of the decoder: a code point, or a bad range as the host reports it.
struct Step {
    // Has a meaning only when bad is 0.
    char32_t cp = 0;
    size_t len = 0;  // bytes of a good sequence
    // Exactly one of len and bad is nonzero in what next_step returns, so a caller that advances
    // by the one that is set always makes progress.
    size_t bad = 0;  // bytes of a bad range (0 when good)
    const char* reason = nullptr;
};

// Requires pos < s.size(), as the first byte is read unchecked. Example: E2 82 AC has need = 2 and
// starts with cp = 0x2; the next bytes make it 0x82 and then 0x20AC, and len is 3.
Step next_step(std::string_view s, size_t pos, bool allow_surrogates) {
    const auto b = static_cast<unsigned char>(s[pos]);
    const size_t avail = s.size() - pos;
    if (b < 0x80) return {b, 1, 0, nullptr};
    // 80..BF can only continue a sequence, C0 and C1 could only begin overlong forms of ASCII, and
    // F5 and above would lead past U+10FFFF.
    if (b < 0xC2 || b > 0xF4) return {0, 0, 1, "invalid start byte"};
    size_t need;
    char32_t cp;
    // Narrowing the second byte rejects overlong forms, surrogates and values above U+10FFFF
    // before the code point is assembled, so nothing needs checking after the loop. After E0, for
    // instance, 80..9F would encode values below 0x800, which belong in two bytes.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0xE0) {
        need = 1;
        cp = b & 0x1F;
    } else if (b < 0xF0) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        // ED A0..BF encodes U+D800..U+DFFF. With allow_surrogates, ED B2 80 decodes to U+DC80;
        // without it, ED alone is reported as the bad range.
        if (b == 0xED && !allow_surrogates) hi = 0x9F;
    } else {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    for (size_t i = 1; i <= need; ++i) {
        // The end is tested before each byte but after the earlier ones were accepted. E2 82 at
        // the end of the text is thus a bad range of 2 for unexpected end, whereas E2 41 is an
        // invalid continuation with a bad range of 1.
        if (i >= avail) return {0, 0, avail, kUnexpectedEnd};
        const auto c = static_cast<unsigned char>(s[pos + i]);
        // The special bounds apply to the second byte only. The bad range stops before the
        // offending byte, which is then examined as a possible start: F0 9F 41 gives a bad range
        // of 2 and leaves 41 to be read as "A".
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
            return {0, 0, i, "invalid continuation byte"};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, 0, nullptr};
}

// The host's error for the bad range `st` that starts with byte `first` at `pos`.
[[noreturn]] void throw_decode_error(unsigned char first, size_t pos, const Step& st) {
    char buf[160];
    // A single byte is shown with its value, a longer range by its positions alone. The end
    // position is inclusive: a bad range of 2 at position 4 reads "4-5".
    if (st.bad == 1)
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      first, pos, st.reason);
    else
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                      pos, pos + st.bad - 1, st.reason);
    throw UnicodeDecodeError(buf);
}

[[noreturn]] void throw_decode_error(std::string_view s, size_t pos, const Step& st) {
    throw_decode_error(static_cast<unsigned char>(s[pos]), pos, st);
}

// Calls f(cp, start, end) for each code point, bad bytes escaped as U+DCxx.
template <class F>
void for_each_cp(std::string_view s, F&& f) {
    size_t pos = 0;
    while (pos < s.size()) {
        // Surrogates are allowed here, so a surrogate already encoded in three bytes reaches f as
        // one code point and not as three escaped bytes.
        Step st = next_step(s, pos, true);
        if (st.bad) {
            // Each bad byte is passed on as a code point of its own, one byte long. Bad ranges
            // hold no byte below 0x80, so the values lie in U+DC80..U+DCFF. The callback cannot
            // end the walk early.
            for (size_t i = 0; i < st.bad; ++i, ++pos)
                f(char32_t(0xDC00 + static_cast<unsigned char>(s[pos])), pos, pos + 1);
        } else {
            f(st.cp, pos, pos + st.len);
            pos += st.len;
        }
    }
}

// Narrower than py_isspace: the controls 0x1C..0x1F are left out. number_ascii keeps them as they
// are, so py_int and py_float reject a number padded with them.
constexpr bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The host's preparation of number text: ASCII kept, Unicode white space to
// ' ', Unicode digits to ASCII; anything else ends the text with '?'.
std::string number_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Decoding with escapes and with surrogates allowed does not throw on malformed text. Bad
    // bytes arrive as surrogates and end in the '?' branch.
    for (char32_t cp : utf8_decode(text, Utf8Errors::surrogateescape, true)) {
        // The bound is 127, not 128, so DEL falls through to '?' as well.
        if (cp < 127) {
            out += static_cast<char>(cp);
        } else if (py_isspace(cp)) {
            out += ' ';
        } else if (int d = py_decimal(cp); d >= 0) {
            // Example: U+0663 lies 3 above the digit zero U+0660 and becomes '3'.
            out += static_cast<char>('0' + d);
        } else {
            // Neither number parser accepts '?', so the outcome is settled here and the rest of
            // the text need not be converted.
            out += '?';
            break;
        }
    }
    return out;
}

// Counts code points but cuts at a byte offset, so no sequence is split. For "aéb" and a limit of
// 2, the third code point starts at byte 3 and the result is the three bytes of "aé". Shorter text
// comes back whole.
std::string truncate_cps(const std::string& utf8, size_t max_cps) {
    size_t count = 0, cut = utf8.size();
    for_each_cp(utf8, [&](char32_t, size_t start, size_t) {
        if (count++ == max_cps && cut == utf8.size()) cut = start;
    });
    return utf8.substr(0, cut);
}

// Folds only a, and only its ASCII letters; b must already be in lower case or the comparison
// fails.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

// Example with the bytes 61 FF 62: strict throws for position 1, replace gives a, U+FFFD, b, and
// surrogateescape gives a, U+DCFF, b. Reserving one code point per input byte is enough in each
// mode.
std::u32string utf8_decode(std::string_view text, Utf8Errors errors, bool allow_surrogates) {
    std::u32string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        Step st = next_step(text, pos, allow_surrogates);
        if (!st.bad) {
            out += st.cp;
            pos += st.len;
            continue;
        }
        switch (errors) {
            // No break is needed, because throw_decode_error does not return.
            case Utf8Errors::strict: throw_decode_error(text, pos, st);
            // One replacement stands for the whole bad range, so a cut-off E2 82 at the end gives
            // a single U+FFFD.
            case Utf8Errors::replace: out += char32_t(0xFFFD); break;
            case Utf8Errors::surrogateescape:
                // Escaping goes byte by byte, which keeps the value of each bad byte in the low
                // part of its code point.
                for (size_t i = 0; i < st.bad; ++i)
                    out += char32_t(0xDC00 + static_cast<unsigned char>(text[pos + i]));
                break;
        }
        pos += st.bad;
    }
    return out;
}

// Surrogates are not refused: they take the three-byte branch, so U+DCFF becomes ED B3 BF.
// str_repr and fsdecode rely on this to carry escaped bytes through.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Reached only by values above 0x10FFFF, which four bytes must not encode. Nothing has
        // been appended at this point, so out is unchanged.
        throw ValueError("chr() arg not in range(0x110000)");
    }
}

// The reserved size is exact for pure ASCII; other text makes the string grow. Escaped bytes are
// written as encoded surrogates and are not turned back into the raw byte.
std::string utf8_encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) utf8_append(out, cp);
    return out;
}

// A valid name is returned unchanged. Otherwise each bad byte turns into a three-byte surrogate:
// 61 FF becomes 61 ED B3 BF. Such a result is longer than the name on disk and does not itself
// pass utf8_valid.
std::string fsdecode(std::string_view name) {
    if (utf8_valid(name)) return std::string(name);
    return utf8_encode(utf8_decode(name, Utf8Errors::surrogateescape));
}

// Strict in the sense that encoded surrogates count as invalid. Empty text is valid.
bool utf8_valid(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        Step st = next_step(text, pos, false);
        if (st.bad) return false;
        pos += st.len;
    }
    return true;
}

// Checks a stream whose sequences may be split between chunks. Between calls, fed_ counts all
// bytes taken so far, including the unfinished ones in pending_, so fed_ - n_pending_ is the
// stream position where the unfinished sequence starts. At most three bytes are ever pending, as a
// fourth completes any sequence.
void Utf8Checker::feed(std::string_view chunk) {
    size_t i = 0;
    if (n_pending_ > 0) {
        // The unfinished sequence with the bytes that follow it.
        unsigned char seq[4];
        std::memcpy(seq, pending_, n_pending_);
        size_t n = n_pending_;
        while (n < 4 && i < chunk.size()) seq[n++] = static_cast<unsigned char>(chunk[i++]);
        const std::string_view view(reinterpret_cast<const char*>(seq), n);
        const Step st = next_step(view, 0, false);
        const size_t start = fed_ - n_pending_;
        // Fewer than four bytes in seq means that the chunk is used up, and four bytes can end no
        // sequence early. So E2, 82 and AC fed one by one stay pending twice and are accepted on
        // the third call. An empty chunk just stores the same bytes again.
        if (st.bad && st.reason == kUnexpectedEnd && i == chunk.size()) {
            std::memcpy(pending_, seq, n);
            n_pending_ = n;
            fed_ += chunk.size();
            return;
        }
        if (st.bad) throw_decode_error(seq[0], start, st);
        // seq may have borrowed more bytes than the sequence needed, so i goes back to the ones
        // really used. With E2 82 pending and the chunk AC 41 42, seq takes AC 41, len is 3 and i
        // becomes 1, so 41 is scanned again below. This must come before n_pending_ is cleared.
        i = st.len - n_pending_;
        n_pending_ = 0;
    }
    const size_t size = chunk.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    while (i < size) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            // A set top bit in any of the eight bytes marks non-ASCII, whatever the byte order of
            // the machine. The copy through memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= size) break;
        // Takes single ASCII bytes that stand before a non-ASCII one in the same word, or in a
        // tail shorter than eight bytes.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const Step st = next_step(chunk, i, false);
        // A cut-off sequence reaches to the end of the chunk, so the one to three bytes from i
        // onwards are all there is to keep. An invalid byte, in contrast, is reported at once
        // below.
        if (st.bad && st.reason == kUnexpectedEnd) {
            // Perhaps finished by the next chunk.
            n_pending_ = size - i;
            std::memcpy(pending_, bytes + i, n_pending_);
            break;
        }
        // The index within the chunk becomes a position in the whole stream, because fed_ still
        // holds the total of the earlier chunks.
        if (st.bad) throw_decode_error(bytes[i], fed_ + i, st);
        i += st.len;
    }
    // Includes the bytes just put in pending_, which is why the start of a pending sequence is
    // found by subtraction.
    fed_ += size;
}

// Must be called after the last chunk, since feed alone accepts a stream that stops inside a
// sequence. The state is cleared before the throw, so the checker can start a new stream either
// way. After "abc" and E2 82, fed_ is 5 and the error names positions 3-4.
void Utf8Checker::finish() {
    const size_t n = n_pending_, start = fed_ - n_pending_;
    n_pending_ = 0;
    fed_ = 0;
    if (n > 0) throw_decode_error(pending_[0], start, Step{0, 0, n, kUnexpectedEnd});
}

bool py_isprintable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    if (cp > 0x10FFFF) return false;
    // Finds the first range that starts above cp; only the one before it can contain cp. For 0xAD
    // that is {0xAD, 0xAD}, so it is not printable. For 0xA1 it is {0x80, 0xA0}, which ends below
    // it, so it is printable.
    auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                               [](char32_t c, const CodeRange& r) { return c < r.lo; });
    return it == std::begin(kNonPrintable) || cp > std::prev(it)->hi;
}

// Wider than ascii_space: it adds 0x1C..0x1F and the Unicode spaces. U+200B, just past the last
// range, is not white space here.
bool py_isspace(char32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Returns the digit's value, or -1 for anything that is not a decimal digit.
int py_decimal(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
    auto it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
    // Code points below the first zero in the table, such as superscript two at U+00B2, have no
    // entry before them to look at.
    if (it == std::begin(kDigitZeros)) return -1;
    char32_t zero = *std::prev(it);
    // The nearest zero at or below cp decides. U+096B is 5 above 0x966 and gives 5; U+0970 is 10
    // above it and gives -1. Runs that touch, as those from 0x1D7CE on, work because each has its
    // own zero in the table.
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

std::string str_repr(std::string_view utf8) {
    const std::u32string cps = utf8_decode(utf8, Utf8Errors::surrogateescape, true);
    bool has_single = false, has_double = false;
    for (char32_t cp : cps) {
        has_single |= cp == '\'';
        has_double |= cp == '"';
    }
    // Double quotes are used only if the text has a single quote and no double one. it's is
    // therefore written as "it's" without escapes, while text with both kinds gets single quotes
    // and its single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(utf8.size() + 2);
    out += quote;
    char buf[16];
    for (char32_t cp : cps) {
        // Only the quote chosen above is escaped; the other kind passes through as it is.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else if (cp < 0x7F || py_isprintable(cp)) {
            utf8_append(out, cp);
        } else {
            const char* form = cp <= 0xFF ? "\\x%02x" : cp <= 0xFFFF ? "\\u%04x" : "\\U%08x";
            std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(cp));
            out += buf;
        }
    }
    out += quote;
    return out;
}

namespace {

// In UTF-8 a byte below 0x80 is never part of a longer sequence, so lstrip and rstrip_view can
// look for such a byte from either end without decoding.
bool ascii_nonspace(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !py_isspace(b);
}

}  // namespace

std::string lstrip(std::string_view text) {
    // Decoding stops at the first ASCII byte that is no white space: it starts a code point.
    size_t stop = 0;
    while (stop < text.size() && !ascii_nonspace(text[stop])) ++stop;
    // Stays at stop if everything before it is white space; for text that is all white space that
    // is the end, and the result is empty.
    size_t begin = stop;
    bool found = false;
    // Looks for a non-ASCII character that must be kept before stop. In the bytes 20 C2 A0 C3 A9
    // 20 78, stop is 6 at the x, but é starts at 3, so the text is kept from 3. The flag holds on
    // to the first hit, as the walk continues to the end.
    for_each_cp(text.substr(0, stop), [&](char32_t cp, size_t start, size_t) {
        if (!found && !py_isspace(cp)) {
            found = true;
            begin = start;
        }
    });
    return std::string(text.substr(begin));
}

std::string rstrip(std::string_view text) { return std::string(rstrip_view(text)); }

// Returns a view into the caller's buffer, which must outlive it; rstrip makes a copy instead.
std::string_view rstrip_view(std::string_view text) {
    // Only the code points after the last ASCII byte that is no white space can be stripped.
    size_t from = text.size();
    while (from > 0 && !ascii_nonspace(text[from - 1])) --from;
    size_t end = from;
    // Offsets in the callback count from the start of the substring, hence the added from. Each
    // character that is not white space moves end on, so the last one wins. For 61 20 C3 A9 20,
    // from is 1, é stops at 3 and end is 4.
    for_each_cp(text.substr(from), [&](char32_t cp, size_t, size_t stop) {
        if (!py_isspace(cp)) end = from + stop;
    });
    return text.substr(0, end);
}

std::string strip(std::string_view text) { return lstrip(rstrip(text)); }

// Accepts optional white space, one sign, and digits with single underscores between them.
// Malformed text gives ValueError, a well-formed number outside 64 bits gives OverflowError.
int64_t py_int(std::string_view text) {
    const std::string s = number_ascii(text);
    auto fail = [&]() -> int64_t {
        // The host cuts the repr in this message to 200 characters.
        throw ValueError("invalid literal for int() with base 10: " +
                         truncate_cps(str_repr(text), 200));
    };
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && ascii_space(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // A digit must follow at once, which turns away empty text, "+-5", "- 5" and a leading
    // underscore.
    if (i >= n || !ascii_digit(s[i])) return fail();
    // The negative side reaches one further: 2^63 against 2^63 - 1.
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t mag = 0;
    // Only noted here and thrown after the syntax checks, so a number that is both too long and
    // malformed is reported as malformed.
    bool overflow = false;
    char prev = 0;
    for (; i < n; ++i) {
        const char c = s[i];
        if (ascii_digit(c)) {
            const unsigned d = c - '0';
            // Tests mag * 10 + d > limit without letting the product wrap. With the positive limit
            // ending in 807 and mag = 922337203685477580, d = 7 gives a bound equal to mag and
            // passes, while d = 8 gives a bound one lower and overflows.
            if (mag > (limit - d) / 10) overflow = true;
            else mag = mag * 10 + d;
        } else if (c == '_') {
            // Two underscores in a row fail here and a trailing one fails after the loop, so
            // "1_000" is 1000 but "1__0" and "1_" are errors.
            if (prev == '_') return fail();
        } else {
            break;
        }
        prev = c;
    }
    if (prev == '_') return fail();
    while (i < n && ascii_space(s[i])) ++i;
    // Anything left over is an error, including the '?' that number_ascii puts in for a foreign
    // character.
    if (i != n) return fail();
    if (overflow) throw OverflowError("Python int too large to convert to C long");
    // The negation is done on the unsigned value, so a magnitude of 2^63 turns into the smallest
    // int64_t without signed overflow.
    return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// Plain strtod follows the process locale and would stop at the point of "1.5" where the locale
// uses a comma. The C locale object is created on the first call and kept for the life of the
// process.
double strtod_c(const char* text, char** end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(text, end, c_locale);
}

double py_float(std::string_view text) {
    auto fail = [&]() -> double {
        throw ValueError("could not convert string to float: " + str_repr(text));
    };
    const std::string all = number_ascii(text);
    // Underscores only between two digits.
    std::string s;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] != '_') {
            s += all[i];
            continue;
        }
        // Looks at both neighbours, so "1_0.5" becomes "10.5", while "1_.5", "1__0" and an
        // underscore at either end are rejected.
        if (i == 0 || i + 1 == all.size() || !ascii_digit(all[i - 1]) || !ascii_digit(all[i + 1]))
            return fail();
    }
    size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    std::string_view body(s.data() + b, e - b);
    // The sign is taken off first and applied to the result at the end, which covers "-inf" and
    // keeps the sign of "-0" as -0.0.
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    double value;
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        value = HUGE_VAL;
    } else if (iequals(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The syntax is checked by hand because strtod also takes forms refused here, such as
        // hexadecimal numbers. digits counts both sides of the point, so "1." and ".5" pass but
        // "." does not.
        size_t i = 0, digits = 0;
        while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
        }
        if (digits == 0) return fail();
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            size_t exp_digits = 0;
            while (i < body.size() && ascii_digit(body[i])) ++i, ++exp_digits;
            // An exponent mark needs at least one digit, so "1e" and "1e+" fail.
            if (exp_digits == 0) return fail();
        }
        if (i != body.size()) return fail();
        // body is a view without a terminator, hence the copy. A value too large for a double,
        // such as 1e999, comes back as infinity and raises nothing.
        value = strtod_c(std::string(body).c_str());
    }
    return negative ? -value : value;
}

// The two parts always join up to the original path. "x.tar.gz" gives "x.tar" and ".gz";
// "a/.profile" and "a.b/c" have no extension, the first because only dots come before the last dot
// of the name, the second because its dot is in a directory.
std::pair<std::string, std::string> splitext(std::string_view path) {
    const size_t sep = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
        // Leading dots of the last component never start an extension.
        for (size_t i = name_start; i < dot; ++i)
            if (path[i] != '.')
                return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
    }
    return {std::string(path), std::string()};
}

// A path that ends in a slash gives an empty name, as nothing is stripped first.
std::string base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Normalises by text alone, without asking the file system: "//a/./b//c/" becomes "//a/b/c".
std::string pure_path(std::string_view path) {
    std::string out;
    size_t i = 0;
    // Exactly two leading slashes are kept as a root of their own; one, or three and more, give a
    // single "/".
    if (path.starts_with("//") && !path.starts_with("///")) {
        out = "//";
    } else if (path.starts_with("/")) {
        out = "/";
    }
    // Length of the root prefix. A separator is added only once something follows it, so "/a" does
    // not turn into "//a".
    const size_t root = out.size();
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        // Drops empty parts from repeated or trailing slashes and "." parts. ".." is kept, so
        // "/../a" stays as it is.
        if (!part.empty() && part != ".") {
            if (out.size() > root) out += '/';
            out += part;
        }
        i = end + 1;
    }
    return out.empty() ? "." : out;
}

// Changes only the bytes a to z. Those of longer UTF-8 sequences are 0x80 or above and stay
// untouched, so "é" is not converted and the length does not change.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Counterpart of ascii_upper with the same limit to ASCII letters.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // Tests the index and not whether out is empty, so an empty first item still gets its
        // separator: "" and "a" joined by "," give ",a". An empty list gives an empty string.
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace vgf
