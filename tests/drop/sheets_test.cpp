// The drop folder's sheets: the lenient CSV reading, the column aliases of
// catalogue sheets, the value mappings and the row problems.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "drop/csv_reader.h"
#include "drop/mappings.h"
#include "drop/sheets.h"
#include "support/test_paths.h"

namespace tidemill::drop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// Reading stops at the first empty result, and each record is moved out since it is not used
// again. Nothing here can report an error: the lenient reader turns odd input into text, so tests
// compare records only.
std::vector<CSVRecord> ReadAll(std::string_view data) {
  LenientCSVReader reader(data);
  std::vector<CSVRecord> out;
  while (auto r = reader.Read()) out.push_back(std::move(*r));
  return out;
}

// An empty records list means the reader gave nothing at all. That differs from {{""}}, one record
// holding one empty field, which is what a line of blanks gives.
struct CSVCase {
  const char* name;
  std::string data;
  std::vector<CSVRecord> records;
};

// A quote ends a quoted field only when a comma or a line end follows. In "a "b" c",d the quotes
// before b and after b are followed by other text and stay in the field, and the one after c
// closes it. In "abc"def,ghi no later quote qualifies, so commas and line ends alike become text
// up to the end of the data.
TEST(LenientCSVReaderTest, ReadsWhatSpreadsheetExportsWrite) {
  const std::vector<CSVCase> cases = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"records of varying length", "a,b,c\nd\ne,f,g,h\n", {{"a", "b", "c"}, {"d"}, {"e", "f", "g", "h"}}},
      {"quoted commas", "\"Smith, Jane\",x\n", {{"Smith, Jane", "x"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"quote inside an unquoted field", "12\" ruler,b\n", {{"12\" ruler", "b"}}},
      {"lone quote inside a quoted field keeps the rest of the line",
       "\"a \"b\" c\",d\n",
       {{"a \"b\" c", "d"}}},
      {"lone quote after a quoted field's text carries it on to the end",
       "\"abc\"def,ghi\nnext,row\n",
       {{"abc\"def,ghi\nnext,row\n"}}},
      {"quoted field left open at the end", "a,\"open field\nnext line", {{"a", "open field\nnext line"}}},
      {"quoted field over two lines", "\"one\ntwo\",x\ny\n", {{"one\ntwo", "x"}, {"y"}}},
      {"leading blanks dropped, trailing kept", "  a ,\t b ,   \"q\"\n", {{"a ", "b ", "q"}}},
      {"CR LF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR LF inside quotes becomes LF", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
      {"empty lines are no records", "\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"blank line is one empty field", "   \n", {{""}}},
      {"empty trailing field", "a,\n", {{"a", ""}}},
      {"no final newline", "a,b", {{"a", "b"}}},
      {"lone CR at the very end", "a,b\r", {{"a", "b"}}},
      {"quoted empty field", "\"\",b\n", {{"", "b"}}},
      {"no comment lines", "# note,x\n", {{"# note", "x"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so a wrong number of records or fields fails as well as a wrong
    // text.
    EXPECT_EQ(ReadAll(c.data), c.records);
  }
}

TEST(LenientCSVReaderTest, BinaryDataReadsAsRecordsWithoutFailing) {
  // The s suffix keeps the NUL bytes. Taken as a plain C string, the data would end at the first
  // \0, after six bytes.
  std::string junk = "PK\x03\x04\x14\0\0\0\x08\0\"\xff\xfe,\"\n\x89PNG\r\n\x1a\n"s;
  // The added quote comes after 1000 NULs, so it stands inside an unquoted field, and the data
  // ends without a newline.
  junk += std::string(1000, '\0') + "\"" + std::string(300, '\xc3');
  auto records = ReadAll(junk);
  EXPECT_FALSE(records.empty());
}

// Known codes and words match whatever their case or outer blanks. An unknown short code made of
// letters and digits becomes "contributor", while other text is kept in lower case as a role of
// its own. The table also fixes the border between the two: "B99" gives "contributor", but "B99  "
// with its blanks gives "b99", and the hyphen makes "A-1" plain text.
TEST(MappingsTest, ContributorRoles) {
  struct Case {
    const char* code;
    const char* role;
  };
  const Case cases[] = {
      {"", "author"},          {"A01", "author"},        {" a01 ", "author"},      {"Author", "author"},
      {"A02", "editor"},       {"A03", "editor"},        {"B01", "editor"},        {"editor", "editor"},
      {"A12", "illustrator"},  {"ILLUSTRATOR", "illustrator"}, {"A06", "translator"}, {"translator", "translator"},
      {"A15", "narrator"},     {"Narrator", "narrator"}, {"B99", "contributor"},   {"Z9", "contributor"},
      {"Ré1", "contributor"},  {"Cover Artist", "cover artist"}, {"B99  ", "b99"}, {"A-1", "a-1"},
      {"Colorist", "colorist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(mapONIXContributorRole(c.code), c.role);
  }
}

// The three mappings share one column's words without overlap: a word gives a status, a
// subscription or a sale, or nothing. An empty status means the word is no status, as for "Buy",
// which only the purchasable mapping recognises.
TEST(MappingsTest, PublishingStatusAndAccessWords) {
  struct Case {
    const char* value;
    const char* status;
    bool subscription;
    bool purchasable;
  };
  const Case cases[] = {
      {"Live", "published", false, false},       {"active", "published", false, false},
      {" PUBLISHED ", "published", false, false}, {"Draft", "draft", false, false},
      {"unpublished", "draft", false, false},    {"archive", "archive", false, false},
      {"Archived", "archive", false, false},     {"inactive", "archive", false, false},
      {"Withdrawn", "archive", false, false},    {"Subscriber", "", true, false},
      {"subscription", "", true, false},         {"needs subscription", "", true, false},
      {"Buy", "", false, true},                  {"purchase", "", false, true},
      {"Purchasable", "", false, true},          {"forthcoming", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mapPublishingStatus(c.value), c.status);
    auto sub = mapAccessSubscription(c.value);
    auto buy = mapAccessPurchasable(c.value);
    EXPECT_EQ(sub.recognised, c.subscription);
    // In this table a recognised word also switches its access on, so one flag serves for both
    // members.
    EXPECT_EQ(sub.on, c.subscription);
    EXPECT_EQ(buy.recognised, c.purchasable);
    EXPECT_EQ(buy.on, c.purchasable);
  }
}

// Whole numbers are rewritten in their shortest form: "07" and "+5" lose what is needless, and
// "1e3" becomes "1000". Anything else keeps its trimmed text, including ".5", hex, "inf" and
// "1e400", which is beyond a double. 9223372036854775807 must come back digit for digit, though a
// double would round it to a number ending in 808.
TEST(MappingsTest, SeriesNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.0", "2"},   {"2.5", "2.5"},   {"1e3", "1000"}, {"07", "7"},     {" 3 ", "3"},     {"-4.00", "-4"},
      {"IV", "IV"},   {"two", "two"},   {"", ""},        {"inf", "inf"},  {"NaN", "NaN"},   {"1e400", "1e400"},
      {"0x10", "0x10"}, {"9223372036854775807", "9223372036854775807"}, {"1e19", "1e19"}, {"+5", "5"},
      {"3.", "3"},    {".5", ".5"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizeSeriesNumber(in), out);
  }
}

// Both ";" and "," separate tags, and blank pieces are dropped. "crime" equals "Crime" when case
// is ignored, so it adds nothing and the spelling seen first stays.
TEST(MappingsTest, SearchTagsKeepTheFirstSpelling) {
  EXPECT_THAT(ParseSearchTags("Crime; crime,, ;Thriller ;"), ElementsAre("Crime", "Thriller"));
  EXPECT_THAT(ParseSearchTags("   "), IsEmpty());
  // Tag names keep the blanks between their words, two here, whereas person and series names
  // squeeze each run of white space to one blank. Names that differ only in inner blanks are thus
  // equal as persons or series but not as tags.
  EXPECT_EQ(NormalizeTagName("  Science  Fiction "), "science  fiction");
  EXPECT_EQ(NormalizeBISAC(" fic022000 "), "FIC022000");
  EXPECT_EQ(NormalizePersonName("  Jane\t\tVAN  Doe\n"), "jane van doe");
  EXPECT_EQ(NormalizeSeriesName("The   Long  Road"), "the long road");
}

// GoogleTest builds a new fixture for each test, so sheets written by one test are not seen by
// another. Functions that read one sheet get the path Write returns, and those that search for a
// sheet get Folder().
class SheetsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    WriteFile(dir_ / name, text);
    return (dir_ / name).string();
  }
  std::string Folder() const { return dir_.path().string(); }
  TempDir dir_;
};

// Spelling, case, outer blanks and underscores of a header may vary, and the cell must still land
// under the same JSON key.
TEST_F(SheetsTest, ColumnAliasesOfCatalogueSheets) {
  struct Case {
    const char* header;
    const char* field;  // the DropEntry key the column fills
  };
  const Case cases[] = {
      {"eBook ISBN", "isbn"},         {"EBOOK   ISBN", "isbn"},        {"  ebook isbn  ", "isbn"},
      {"ebook_isbn", "isbn"},         {"ISBN13", "isbn"},              {"eISBN", "isbn"},
      {"Related ISBN", "related_isbn"}, {"Print ISBN", "related_isbn"},
      {"Language", "language"},       {"lang", "language"},            {"Publishing Status", "status"},
      {"Status", "status"},           {"Release Date", "published_at"}, {"published_at", "published_at"},
      {"# in Series", "series_number"}, {"Series Number", "series_number"}, {"Tags for Search", "search_tags"},
      {"search tags", "search_tags"},
  };
  // The cells go in as a publisher might type them, and the expected map shows what reading
  // changes: hyphens leave the ISBN, the date gains a midnight UTC time and "2.0" becomes "2". The
  // status stays "Live", so the row holds the sheet's own word and not the "published" that
  // mapPublishingStatus gives.
  const std::map<std::string, std::string> values = {
      {"isbn", "978-1-4028-9462-6"},   {"related_isbn", "9781402894619"}, {"language", "en"},
      {"status", "Live"},              {"published_at", "2024-03-01"},   {"series_number", "2.0"},
      {"search_tags", "crime"},
  };
  const std::map<std::string, std::string> expected = {
      {"isbn", "9781402894626"},       {"related_isbn", "9781402894619"}, {"language", "en"},
      {"status", "Live"},              {"published_at", "2024-03-01T00:00:00Z"}, {"series_number", "2"},
      {"search_tags", "crime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // A row needs a key to be kept, so a valid ISBN column is put in front unless the header under
    // test is itself the ISBN. For "lang" the sheet reads ISBN,"lang" and then 9780000000019,en.
    const std::string key_column = std::string(c.field) == "isbn" ? "" : "ISBN,";
    const std::string key_cell = std::string(c.field) == "isbn" ? "" : "9780000000019,";
    // The header is written in quotes so that its outer blanks belong to the field and reach the
    // alias lookup.
    auto rows = parseDropMetadataCSV(
        Write("m.csv", key_column + "\"" + c.header + "\"\n" + key_cell + values.at(c.field) + "\n"));
    ASSERT_TRUE(rows) << rows.error().what();
    ASSERT_EQ(rows->rows.size(), 1u);
    // Going through JSON lets one loop reach different members by the key named in the case.
    EXPECT_EQ(json::ToJson(rows->rows[0])[c.field], expected.at(c.field));
  }
  // A header spelt with a hyphen is no alias.
  auto rows = parseDropMetadataCSV(Write("m.csv", "ebook-isbn,Title\n9780000000019,X\n"));
  ASSERT_TRUE(rows);
  EXPECT_THAT(rows->rows, IsEmpty());
  EXPECT_THAT(rows->problems, ElementsAre("line 2: missing eBook ISBN, id, or uuid"));
}

// The columns stand in another order than the JSON keys, which shows that the output order does
// not depend on the sheet. Both "Type" and "Role" name a contributor's role column, and the third
// contributor has neither, so it falls back to "author".
TEST_F(SheetsTest, AFullRowAndItsJSON) {
  auto rows = parseDropMetadataCSV(Write(
      "m.csv",
      "Publishing Status,eBook ISBN,Related ISBN,Title,Subtitle,Description,Series,# in Series,Contributor 1,"
      "Contributor 1 Type,Contributor 2,Contributor 2 Role,Contributor 3,Publication Date,Tags for Search,"
      "Categorization Code,Categorization Type,Categorization Code,Categorization Type,Categorization Code,Publisher\n"
      "Live,978-0-00-000001-9,9780000000026,The Sea,\"Waves, and more\",  A book.,Tides,3.0,Jane Roe,B01,Al Poe,"
      "A12,Cy Doe,2024-03-01,\"Crime;crime,Thriller\",fic022000,BISAC,ABC123,Thema,FIC022000,Sea House\n"));
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_THAT(rows->problems, IsEmpty());
  // Of the three categorization codes one is left: ABC123 is marked Thema and dropped, and the
  // last, which has no type column, repeats the first once in upper case. The search tags stay as
  // one unsplit text. The four flags are written even when false.
  EXPECT_EQ(json::ToText(rows->rows[0]),
            R"({"isbn":"9780000000019","related_isbn":"9780000000026","title":"The Sea","subtitle":"Waves, and more",)"
            R"("description":"A book.","publisher":"Sea House","status":"Live","published_at":"2024-03-01T00:00:00Z",)"
            R"("series":"Tides","series_number":"3","contributors":[{"name":"Jane Roe","role":"editor"},)"
            R"({"name":"Al Poe","role":"illustrator"},{"name":"Cy Doe","role":"author"}],"search_tags":"Crime;crime,Thriller",)"
            R"("bisacs":["FIC022000"],"ready":false,"already_has_doc":false,"needs_confirm":false,"has_remote_media":false})");
}

// The role comes from the same mapping as mapONIXContributorRole: the unknown code "Q7Z" gives
// "contributor", and free text is put in lower case with its inner blanks kept. The name loses its
// outer blanks.
TEST_F(SheetsTest, ContributorTypeCells) {
  struct Case {
    const char* type;
    const char* role;
  };
  const Case cases[] = {{"B01", "editor"}, {"", "author"}, {"Q7Z", "contributor"}, {"Cover  Design Lead", "cover  design lead"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CSVRecord header = {"Contributor 1", "Contributor 1 Type"};
    EXPECT_EQ(parseCSVContributors({"  Ann Lee ", c.type}, header), (std::vector<DropContributor>{{"Ann Lee", c.role}}));
  }
  // A short record: the type column lies beyond it, and a blank name counts for nothing.
  CSVRecord header = {"Contributor 1", "Contributor 1 Role", "Contributor 2", "Notes", "Contributor 3"};
  // The column after B is "Notes", not B's role, so "x" is ignored and B is an author. Contributor
  // 3 lies past the end of the record and adds nobody.
  EXPECT_EQ(parseCSVContributors({"A", "A06", "B", "x"}, header),
            (std::vector<DropContributor>{{"A", "translator"}, {"B", "author"}}));
  // A nameless contributor takes its role along: A06 must not slip onto B, which stays an author.
  EXPECT_EQ(parseCSVContributors({" ", "A06", "B"}, header), (std::vector<DropContributor>{{"B", "author"}}));
}

// A type cell speaks for the code column before it. An empty or absent type lets the code through,
// "bisac" matches in any case, and another type such as Thema drops that one code. Codes are
// trimmed and put in upper case before comparing, so "fic1" and "FIC1 " count once.
TEST_F(SheetsTest, BisacCodesOfOneRow) {
  CSVRecord header = {"Categorization Code", "Categorization Type", "categorization_code", "Other", "Categorization Code"};
  EXPECT_THAT(parseCSVBisacs({"fic1", "", "FIC1 ", "x", "fic2"}, header), ElementsAre("FIC1", "FIC2"));
  EXPECT_THAT(parseCSVBisacs({"fic1", "Thema", "", "x", "fic2"}, header), ElementsAre("FIC2"));
  EXPECT_THAT(parseCSVBisacs({"fic1", "bisac"}, header), ElementsAre("FIC1"));
}

TEST_F(SheetsTest, RowProblemsAndKeys) {
  auto rows = parseDropMetadataCSV(Write("m.csv",
                                         "eBook ISBN,Vantyr ID,UUID,Title\n"
                                         "9780000000019,,,First\n"
                                         "978-0-00-000001-9,,,Second\n"
                                         ",,,No key\n"
                                         " , ,\n"
                                         ",t-42,,\n"
                                         ",,u-1,\n"
                                         "123,,,Short ISBN\n"));
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->rows[0].title, "First");
  EXPECT_EQ(rows->rows[1].remote_id, "t-42");
  // A row without a title takes its key as the title, here the id and below it the UUID.
  EXPECT_EQ(rows->rows[1].title, "t-42");
  EXPECT_EQ(rows->rows[2].title, "u-1");
  EXPECT_THAT(rows->problems, ElementsAre("line 3: duplicate row 9780000000019 (skipped)",
                                          "line 4: missing eBook ISBN, id, or uuid",
                                          "line 8: missing eBook ISBN, id, or uuid"));
}

TEST_F(SheetsTest, ByteOrderMarkIsDropped) {
  // The literal is split after the mark because a hex escape takes as many hex digits as follow:
  // the "e" of "eBook" would otherwise join \xBF. A mark left in the data would become part of the
  // first header's name, and the ISBN column would not be found.
  auto rows = parseDropMetadataCSV(Write("m.csv", "\xEF\xBB\xBF" "eBook ISBN,Title\r\n9780000000019,Marked\r\n"));
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].isbn, "9780000000019");
  EXPECT_EQ(rows->rows[0].title, "Marked");
  auto cats = parseDropCategoriesCSV(Write("c.csv", "\xEF\xBB\xBF" "Name,BISAC\nFiction,fic000000\n"));
  ASSERT_TRUE(cats);
  ASSERT_EQ(cats->rows.size(), 1u);
  EXPECT_EQ(cats->rows[0].name, "Fiction");
}

TEST_F(SheetsTest, EmptyOrUnreadableSheetFails) {
  auto empty = parseDropMetadataCSV(Write("m.csv", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "failed to read CSV header: the sheet is empty");
  // Empty lines are no records, so a sheet made only of them has no header and fails just as an
  // empty file does.
  auto blank = parseDropCategoriesCSV(Write("c.csv", "\n\r\n"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().what(), "failed to read categories CSV header: the sheet is empty");
  auto missing = parseDropMetadataCSV(Folder() + "/none.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + Folder() + "/none.csv: no such file or directory");
  // A folder named metadata.csv is not passed over as other folders ending in .csv are in
  // FindingTheSheets. It is taken for the sheet, and reading it fails.
  fs::create_directories(dir_ / "metadata.csv");
  auto dir = loadDropMetadata(Folder());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().what(), "failed to read CSV header: read " + Folder() + "/metadata.csv: is a directory");
}

TEST_F(SheetsTest, HugeSheetIsRefusedUnread) {
  const std::string path = Write("metadata.csv", "eBook ISBN\n");
  // Growing the file fills it with zeros up to 67108865 bytes, one more than 64 MiB, without the
  // test having to hold that much in memory.
  fs::resize_file(path, (size_t{64} << 20) + 1);
  auto rows = parseDropMetadataCSV(path);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().what(), path + ": sheet is larger than 64 MiB");
}

TEST_F(SheetsTest, ASheetThatIsNotCSV) {
  // A spreadsheet saved in its own format and named .csv: every row is a
  // problem of its own, nothing fails.
  std::string xlsx = "PK\x03\x04\x14\0\x06\0\x08\0\0\0!\0b\xee\x9dh^\x01\0\0\x90\x04\0\0\x13\0\x08\x02[Content_Types].xml "s;
  // The first newline ends what is taken for the header, in which no column is known. The three
  // records after it therefore have no key, and the last of them is closed by the end of the data.
  xlsx += "\xa2\x04\x02(\xa0\0\x02\n\"\xff\xfe\"\n\x80\x81,\x82\nPK\x05\x06"s;
  xlsx.append(200, '\0');
  auto rows = parseDropMetadataCSV(Write("metadata.csv", xlsx));
  ASSERT_TRUE(rows) << rows.error().what();
  EXPECT_THAT(rows->rows, IsEmpty());
  EXPECT_FALSE(rows->problems.empty());
  for (const auto& p : rows->problems) EXPECT_THAT(p, ::testing::EndsWith("missing eBook ISBN, id, or uuid"));
}

// Files are added step by step, so each expectation depends on what the folder holds by then.
// Folders, names starting with a dot, other extensions and the categories sheet are never offered
// as the metadata sheet.
TEST_F(SheetsTest, FindingTheSheets) {
  EXPECT_EQ(findDropMetadataFile(Folder()), "");
  Write("categories.csv", "name\nA\n");
  Write("Categories-old.CSV", "x\n");
  Write("README.txt", "x");
  fs::create_directories(dir_ / "a-folder.csv");
  Write(".hidden.csv", "x\n");
  EXPECT_EQ(findDropMetadataFile(Folder()), "Categories-old.CSV");
  Write("catalogue.csv", "x\n");
  // In byte order "C" (0x43) comes before "c" (0x63), so the new file does not displace the first
  // one. An order blind to case would put "cata" before "cate".
  EXPECT_EQ(findDropMetadataFile(Folder()), "Categories-old.CSV");
  fs::remove(dir_ / "Categories-old.CSV");
  EXPECT_EQ(findDropMetadataFile(Folder()), "catalogue.csv");
  Write("METADATA.CSV", "x\n");
  EXPECT_EQ(findDropMetadataFile(Folder()), "METADATA.CSV");
  EXPECT_EQ(findDropCategoriesFile(Folder()), "categories.csv");
  EXPECT_TRUE(isDropCategoriesFile(" CATEGORIES.csv "));
  EXPECT_FALSE(isDropCategoriesFile("categories.csv.bak"));
  // A folder that does not exist is no error when loading: the result is a sheet with an empty
  // file name. Parsing a named file that is missing does fail.
  auto none = loadDropMetadata((dir_ / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->file, "");
}

TEST_F(SheetsTest, CategoriesSheet) {
  Write("categories.csv",
        "Category Name,Categorization Code,Desc,Status,Slug,Gardners,Parent Category,Type,Classification Code,"
        "Classification Name\n"
        "Crime, fic022000 ,Murder,  Active,crime,G-1,Fiction,BIC,FH,Thriller / suspense\n"
        ",x\n"
        "Poetry\n");
  auto sheet = loadDropCategories(Folder());
  ASSERT_TRUE(sheet) << sheet.error().what();
  EXPECT_EQ(sheet->file, "categories.csv");
  EXPECT_THAT(sheet->problems, ElementsAre("line 3: missing category name"));
  ASSERT_EQ(sheet->rows.size(), 2u);
  EXPECT_EQ(json::ToText(sheet->rows[0]),
            R"({"row_number":2,"name":"Crime","description":"Murder","status":"Active","slug":"crime",)"
            R"("bisac":"FIC022000","gardners_id":"G-1","parent":"Fiction","classification_type":"BIC",)"
            R"("classification_code":"FH","classification_name":"Thriller / suspense"})");
  // Poetry keeps row number 4, its line in the sheet, although it is the second row kept. Its
  // record is one field long, and members left empty do not appear in the JSON.
  EXPECT_EQ(json::ToText(sheet->rows[1]), R"({"row_number":4,"name":"Poetry"})");
}

}  // namespace
}  // namespace tidemill::drop
