#pragma once

// The types of a file's values, and everything the program knows of each,
// in one table: how the file names it, how it is stored, and what every
// output format calls it. The formats' type codes are the numbers and
// names their own documents give, so that the format layer includes no
// writer's library; each writer turns them into its library's constants,
// checked against this table when it is compiled.
//
// Adding a type is a row here; the compiler then names what else it needs:
// withValueType's switch, and each writer whose mapping lacks the row's
// code (their static_asserts).

#include <QtGlobal>

#include <cstddef>

// The type of a file's values, chosen once from its data type code: every
// code that no row below has is read as int32, after a warning.
enum class ValueType { UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// Decoded pixel values travel as 64 bits whose meaning the kind gives:
// the low 32 bits hold a two's complement integer (16-bit signed data is
// sign-extended), an unsigned integer, or the bits of an IEEE single;
// 64-bit values travel as the bits of a double, and are floats only.
enum class ValueKind { Signed, Unsigned, Float };

struct ValueTraits {
    ValueType type;
    quint16 code;             // the header's data type word (at 108)
    const char *pixelFormat;  // the footer's pixelFormat; null: LightField writes none
    int bytes;                // of one value, on disk and in every binary output
    ValueKind kind;           // its signedness, and whether it is a float
    const char *name;         // numpy's name, which the sidecar gives as dataTypeName
    int fitsBitpix;           // FITS's BITPIX
    double fitsBzero;         // FITS's BZERO: unsigned integers are stored offset into the signed range
    quint16 tiffSampleFormat; // TIFF's SampleFormat (tag 339): 1 unsigned, 2 signed, 3 IEEE float
    const char *hdf5;         // HDF5's predefined type, which the values are stored as unchanged
};

// In the order of ValueType.
constexpr ValueTraits kValueTypes[] = {
    {ValueType::UInt8, 6, nullptr, 1, ValueKind::Unsigned, "uint8", 8, 0, 1, "H5T_STD_U8LE"},
    {ValueType::Int16, 2, nullptr, 2, ValueKind::Signed, "int16", 16, 0, 2, "H5T_STD_I16LE"},
    {ValueType::UInt16, 3, "MonochromeUnsigned16", 2, ValueKind::Unsigned, "uint16", 16, 32768.0, 1,
     "H5T_STD_U16LE"},
    {ValueType::Int32, 1, nullptr, 4, ValueKind::Signed, "int32", 32, 0, 2, "H5T_STD_I32LE"},
    {ValueType::UInt32, 8, "MonochromeUnsigned32", 4, ValueKind::Unsigned, "uint32", 32, 2147483648.0, 1,
     "H5T_STD_U32LE"},
    {ValueType::Float32, 0, "MonochromeFloating32", 4, ValueKind::Float, "float32", -32, 0, 3,
     "H5T_IEEE_F32LE"},
    {ValueType::Float64, 5, nullptr, 8, ValueKind::Float, "float64", -64, 0, 3, "H5T_IEEE_F64LE"},
};

constexpr std::size_t kValueTypeCount = sizeof kValueTypes / sizeof kValueTypes[0];

// What the rest of the program takes for granted of the table.
constexpr bool valueTypesAgree()
{
    for (std::size_t i = 0; i < kValueTypeCount; ++i) {
        const ValueTraits &t = kValueTypes[i];
        if (std::size_t(t.type) != i)
            return false;  // traitsOf looks a row up by its type
        // The text writers know 64-bit values only as doubles (ValueKind).
        if (t.bytes == 8 && t.kind != ValueKind::Float)
            return false;
        if (t.fitsBitpix != (t.kind == ValueKind::Float ? -8 : 8) * t.bytes)
            return false;
        // FITS holds bytes unsigned and wider integers signed.
        const bool offset = t.bytes == 1 ? t.kind == ValueKind::Signed : t.kind == ValueKind::Unsigned;
        if (t.fitsBzero != (offset ? (t.bytes == 1 ? -128.0 : double(quint64(1) << (8 * t.bytes - 1))) : 0.0))
            return false;
        if (t.tiffSampleFormat != (t.kind == ValueKind::Unsigned ? 1 : t.kind == ValueKind::Signed ? 2 : 3))
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kValueTypes[j].code == t.code)
                return false;
        }
    }
    return true;
}
static_assert(valueTypesAgree(), "a row of kValueTypes breaks what the program relies on");

constexpr const ValueTraits &traitsOf(ValueType type)
{
    return kValueTypes[std::size_t(type)];
}

// The row of a header's data type code, or null for a code no type has.
constexpr const ValueTraits *traitsOfCode(quint16 code)
{
    for (const ValueTraits &t : kValueTypes) {
        if (t.code == code)
            return &t;
    }
    return nullptr;
}

// The type whose values an unknown code's file is read as.
constexpr ValueType kUnknownCodeType = ValueType::Int32;

// Whether the code is one of a type's. Every other code is read as int32,
// after a warning.
constexpr bool isKnownDataType(quint16 code)
{
    return traitsOfCode(code) != nullptr;
}

constexpr ValueType valueTypeOf(quint16 code)
{
    const ValueTraits *t = traitsOfCode(code);
    return t ? t->type : kUnknownCodeType;
}

constexpr int bytesOf(ValueType type)
{
    return traitsOf(type).bytes;
}

// Bytes that one value of the code's type takes on disk.
constexpr int bytesPerValueOf(quint16 code)
{
    return bytesOf(valueTypeOf(code));
}

// The kind of a type's values below 64 bits; float64 values are Float too.
constexpr ValueKind kindOf(ValueType type)
{
    return traitsOf(type).kind;
}

// Whether the type's values travel as the bits of a double.
constexpr bool isDouble(ValueType type)
{
    return traitsOf(type).bytes == 8;
}

// Whether the type is an integer of 16 bits or fewer, whose texts a table
// of every 16-bit value's can give.
constexpr bool isShortInteger(ValueType type)
{
    return traitsOf(type).kind != ValueKind::Float && traitsOf(type).bytes <= 2;
}

// The C++ type of one stored value of a kind and width.
template <ValueKind kind, int bytes>
struct StoredValue;
template <> struct StoredValue<ValueKind::Unsigned, 1> { using Type = quint8; };
template <> struct StoredValue<ValueKind::Signed, 1> { using Type = qint8; };
template <> struct StoredValue<ValueKind::Unsigned, 2> { using Type = quint16; };
template <> struct StoredValue<ValueKind::Signed, 2> { using Type = qint16; };
template <> struct StoredValue<ValueKind::Unsigned, 4> { using Type = quint32; };
template <> struct StoredValue<ValueKind::Signed, 4> { using Type = qint32; };
template <> struct StoredValue<ValueKind::Float, 4> { using Type = float; };
template <> struct StoredValue<ValueKind::Float, 8> { using Type = double; };

// One type, known when the code is compiled: the hot loops take it as a
// template argument, so that nothing is chosen per value.
template <ValueType valueType>
struct ValueTypeOf {
    static constexpr ValueType type = valueType;
    static constexpr ValueTraits traits = traitsOf(valueType);
    using Stored = typename StoredValue<traits.kind, traits.bytes>::Type;
};

// Calls body(ValueTypeOf<type>{}) and gives its result: the one switch on
// the type, so that -Wswitch names it when a type is added.
template <typename Body>
decltype(auto) withValueType(ValueType type, Body &&body)
{
    switch (type) {
    case ValueType::UInt8:
        return body(ValueTypeOf<ValueType::UInt8>{});
    case ValueType::Int16:
        return body(ValueTypeOf<ValueType::Int16>{});
    case ValueType::UInt16:
        return body(ValueTypeOf<ValueType::UInt16>{});
    case ValueType::Int32:
        break;  // below, so that every path returns
    case ValueType::UInt32:
        return body(ValueTypeOf<ValueType::UInt32>{});
    case ValueType::Float32:
        return body(ValueTypeOf<ValueType::Float32>{});
    case ValueType::Float64:
        return body(ValueTypeOf<ValueType::Float64>{});
    }
    return body(ValueTypeOf<ValueType::Int32>{});
}

// Whether two texts are the same, at compile time too.
constexpr bool sameText(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}
