// Build-time generator: reads PEM bundles and writes a C++ source holding each certificate
// enciphered with the program's cipher, keyed by the date and time of this run written the way
// the compiler writes __DATE__ __TIME__. The key is emitted beside the bytes, so the program
// deciphers with exactly the text used here.
//
//   embed_roots [--key] OUTPUT.cpp NAMESPACE NAME [BUNDLE.pem ...]
//
// defines `const ::Velmora::EncipheredSet NAMESPACE::NAME`. No bundle: an empty set. A bundle
// without any certificate is an error. With --key the files hold one public key ("PUBLIC KEY"
// block) in all instead of certificates: the release key (cmake/core/release_key.cmake).

#include "basictools/Rc4.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string blockBegin = "-----BEGIN CERTIFICATE-----";
std::string blockEnd = "-----END CERTIFICATE-----";
std::string blockWhat = "certificate";

bool ReadCertificates(const std::string& path, std::vector<std::string>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::cerr << "embed_roots: cannot read " << path << "\n";
        return false;
    }
    std::string line;
    std::string current;
    bool inside = false;
    std::size_t found = 0;
    while (std::getline(in, line))
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!inside && line == blockBegin)
        {
            inside = true;
            current = line;
        }
        else if (inside)
        {
            current += "\n" + line;
            if (line == blockEnd)
            {
                out.push_back(current);
                inside = false;
                ++found;
            }
        }
    }
    if (inside || found == 0)
    {
        std::cerr << "embed_roots: " << path << (inside ? ": unterminated " : ": no ") << blockWhat << "\n";
        return false;
    }
    return true;
}

// __DATE__ __TIME__ of this moment: "Mmm dd yyyy" with a space-padded day, then "hh:mm:ss".
// Honours SOURCE_DATE_EPOCH like the compiler does, for reproducible builds.
std::string BuildKey()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
    {
        now = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        gmtime_r(&now, &parts);
    }
    else
        localtime_r(&now, &parts);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof(text), "%s %2d %04d%02d:%02d:%02d", months[parts.tm_mon], parts.tm_mday,
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// A narrow string literal, split over lines, with every byte that is not plain printable text
// written as a three-digit octal escape (a following digit cannot extend it).
void WriteLiteral(std::ostream& out, const std::string& bytes)
{
    std::size_t column = 0;
    out << "    \"";
    for (unsigned char c : bytes)
    {
        if (column >= 96)
        {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?')
        {
            out << static_cast<char>(c);
            ++column;
        }
        else
        {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\%03o", c);
            out << esc;
            column += 4;
        }
    }
    out << "\"";
}

} // namespace

int main(int argc, char** argv)
{
    const bool oneKey = argc > 1 && std::string(argv[1]) == "--key";
    if (oneKey)
    {
        blockBegin = "-----BEGIN PUBLIC KEY-----";
        blockEnd = "-----END PUBLIC KEY-----";
        blockWhat = "public key";
        --argc;
        ++argv;
    }
    if (argc < 4)
    {
        std::cerr << "usage: embed_roots [--key] OUTPUT.cpp NAMESPACE NAME [BUNDLE.pem ...]\n";
        return 2;
    }
    const std::string output = argv[1];
    const std::string space = argv[2];
    const std::string name = argv[3];

    std::vector<std::string> certificates;
    for (int n = 4; n < argc; ++n)
        if (!ReadCertificates(argv[n], certificates))
            return 1;
    // Which of several keys would be the release key is anybody's guess: refuse to choose.
    if (oneKey && certificates.size() > 1)
    {
        std::cerr << "embed_roots: " << certificates.size() << " public keys where one is expected\n";
        return 1;
    }

    const std::string key = BuildKey();
    if (key.size() != Velmora::kBuildKeyLength)
    {
        std::cerr << "embed_roots: unexpected key length\n";
        return 1;
    }

    std::ostringstream src;
    src << "// Generated at build time by embed_roots. Do not edit.\n"
        << "#include \"basictools/Rc4.h\"\n\n"
        << "namespace\n{\n";
    for (std::size_t n = 0; n < certificates.size(); ++n)
    {
        std::string bytes = certificates[n];
        Velmora::Rc4(key).Apply(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        src << "const uint8_t kItem" << n << "[] =\n";
        WriteLiteral(src, bytes);
        src << ";\n";
    }
    if (!certificates.empty())
    {
        src << "const ::Velmora::EncipheredItem kItems[] = {\n";
        for (std::size_t n = 0; n < certificates.size(); ++n)
            src << "    {kItem" << n << ", sizeof(kItem" << n << ") - 1},\n";
        src << "};\n";
    }
    src << "} // namespace\n\n"
        << "namespace " << space << "\n{\n"
        << "extern const ::Velmora::EncipheredSet " << name << ";\n"
        << "const ::Velmora::EncipheredSet " << name << "{\"" << key << "\", "
        << (certificates.empty() ? "nullptr" : "kItems") << ", " << certificates.size() << "};\n"
        << "} // namespace " << space << "\n";

    const std::string temporary = output + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out.flush())
        {
            std::cerr << "embed_roots: cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0)
    {
        std::cerr << "embed_roots: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
