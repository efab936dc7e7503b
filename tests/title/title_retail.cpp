// The test title's retail check data: it describes the synthetic executable
// that testkit::xbe_fixture() writes, as a program's generated code describes
// the retail executable it was translated from.
#include "runtime/recomp.h"

extern "C" const RecompRetailImage recomp_retail_image = {
    26368,
    0x8a115fc96f76c877ull,
    {
        {"SECT00", 0x300, 0xb714633ddb87378dull},
        {"SECT01", 0x344, 0x95886ed07d166a08ull},
        {"SECT02", 0x388, 0x6f61ab80106616daull},
        {"SECT03", 0x3CC, 0x2ebab1c3eea1ee06ull},
        {"SECT04", 0x410, 0x27ce51fb4cd55c82ull},
        {"SECT05", 0x454, 0xf04b2d9955e7a036ull},
        {"SECT06", 0x498, 0x18c13c6669cfc3e0ull},
        {"SECT07", 0x4DC, 0xa9812e5b8c79dc25ull},
        {"SECT08", 0x520, 0x4470e1cb2f828c8aull},
        {"SECT09", 0x564, 0x5b6fcec9c962a3cfull},
        {"SECT10", 0x5A8, 0xfbe151b4cbff2323ull},
        {"SECT11", 0x5EC, 0x7c4ab0e1d347e819ull},
        {"SECT12", 0x630, 0x4a9221ff31ed9166ull},
        {"SECT13", 0x674, 0x4e99745300d3b914ull},
        {"SECT14", 0x6B8, 0x0511e37fa55dd630ull},
        {"SECT15", 0x6FC, 0x50b2ea0f1343f855ull},
    },
};
