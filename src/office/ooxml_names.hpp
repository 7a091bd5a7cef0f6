/*
 * Gives the package writers one spelling for each URI, as compile-time views over literals, so
 * that the parts of a package agree with each other.
 */
#pragma once
// Namespaces, relationship types and the XML declaration of the office
// packages the writers make, spelled as ECMA-376 (transitional) spells them.
#include <string_view>

namespace tq::office {

// XML allows nothing before the declaration, so it has to open the part; no line break is included
// after it.
inline constexpr std::string_view kXmlDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

inline constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
// The namespace of the .rels parts themselves; the officeDocument one below is for r:id attributes
// that refer to their entries.
inline constexpr std::string_view kPackageRelsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kOfficeRelsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kSpreadsheetMl =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kPresentationMl =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view kDrawingMl =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kWordprocessingMl =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Relies on the joining of adjacent literals, so the argument has to be a literal:
// TQ_OFFICE_REL("styles") ends in /relationships/styles. Undefined after the list to keep it out
// of including files.
#define TQ_OFFICE_REL(name) \
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/" name
inline constexpr std::string_view kRelOfficeDocument = TQ_OFFICE_REL("officeDocument");
inline constexpr std::string_view kRelWorksheet = TQ_OFFICE_REL("worksheet");
inline constexpr std::string_view kRelStyles = TQ_OFFICE_REL("styles");
inline constexpr std::string_view kRelSlide = TQ_OFFICE_REL("slide");
inline constexpr std::string_view kRelSlideMaster = TQ_OFFICE_REL("slideMaster");
inline constexpr std::string_view kRelSlideLayout = TQ_OFFICE_REL("slideLayout");
inline constexpr std::string_view kRelTheme = TQ_OFFICE_REL("theme");
inline constexpr std::string_view kRelSettings = TQ_OFFICE_REL("settings");
inline constexpr std::string_view kRelFontTable = TQ_OFFICE_REL("fontTable");
#undef TQ_OFFICE_REL

}  // namespace tq::office
