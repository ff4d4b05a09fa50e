#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>

namespace Velmora
{

// Reads an XML file into `document`, parsing in place in `buffer` (appended to): every name and
// value of the document points into the buffer, so the buffer must outlive the document and stay
// unmodified. The file's lines are joined without their line feeds. `alternateFlags` selects the
// full flag set (declaration, comments, DOCTYPE and processing-instruction nodes kept, closing tags
// validated) instead of RapidXML's defaults.
// Returns false when the file cannot be read or is empty; throws Velmora::CException with the
// parser's message and an excerpt at the error position when the text is not well-formed.
bool ReadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer,
                 bool alternateFlags);

// What ReadXmlFile does once it holds the file's text, for a caller that has read the file itself
// (for example with bounds of its own): the same joining, parsing and exception. `path` only names
// the text in the exception. Returns false when no text is left once the line feeds are dropped.
bool ParseXmlText(const std::string& path, const std::string& fileText, rapidxml::xml_document<>& document,
                  std::string& buffer, bool alternateFlags);

} // namespace Velmora
