// The six office tools' schemas and the executor's argument reading,
// defaults and answers.
#include "office/office_tools.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "writer_checks.hpp"

using namespace tq;
using namespace tq::office;
using json::Json;
using test::TempDir;

namespace {

// The texts the model must see, every object's keys sorted.
const std::string kSchemasGolden = R"json([
  {
    "function": {
      "description": "离线解析工作区内的办公文档（支持 .docx/.xlsx/.xls/.csv/.pdf/.pptx/.md/.txt/.rtf/.eml），抽取正文、标题大纲、元信息、结构化表格与待填/异常体检项（office.read_document）",
      "name": "office_read_document",
      "parameters": {
        "properties": {
          "path": {
            "description": "工作区相对路径，如 exports/安全生产会议记录-11月.md 或 docs/台账.xlsx",
            "type": "string"
          }
        },
        "required": [
          "path"
        ],
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "对单个或多个办公文档/整个目录执行确定性办公汇总：跨文件合表、按责任人/部门/状态精确分组计数与占比、检出待填项/重复项/模糊描述，并可一步导出多 Sheet 专业 Excel 台账与公文级 Word 报告（office.summarize_docs）",
      "name": "office_summarize_docs",
      "parameters": {
        "properties": {
          "exportDocx": {
            "description": "可选：同时导出公文级 Word 汇总报告的工作区路径，如 exports/办公汇总报告.docx",
            "type": "string"
          },
          "exportXlsx": {
            "description": "可选：同时导出多 Sheet Excel 汇总台账的工作区路径，如 exports/办公汇总台账.xlsx",
            "type": "string"
          },
          "groupBy": {
            "description": "可选分组统计列名（如 责任人 / 部门 / 状态），留空自动识别",
            "type": "string"
          },
          "paths": {
            "description": "工作区相对文件或目录路径列表，如 [\"exports/安全生产会议记录-11月.md\"] 或 [\"exports\"]",
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "title": {
            "description": "汇总报告标题（可选）",
            "type": "string"
          }
        },
        "required": [
          "paths"
        ],
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "将 Markdown 文档直接生成标准 Word (.docx) 交付文件保存至工作区（office.export_docx，纯 Qenta 离线）",
      "name": "office_export_docx",
      "parameters": {
        "properties": {
          "markdown": {
            "description": "Markdown 正文内容",
            "type": "string"
          },
          "path": {
            "description": "工作区相对路径，如 exports/report.docx",
            "type": "string"
          },
          "title": {
            "description": "文档标题",
            "type": "string"
          }
        },
        "required": [
          "path",
          "title",
          "markdown"
        ],
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "将表格数据生成标准单表或多 Sheet 专业样式 Excel (.xlsx) 电子表格保存至工作区（office.export_xlsx，纯 Qenta 离线）",
      "name": "office_export_xlsx",
      "parameters": {
        "properties": {
          "headers": {
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "path": {
            "description": "工作区相对路径，如 exports/data.xlsx",
            "type": "string"
          },
          "rows": {
            "items": {
              "items": {
                "type": "string"
              },
              "type": "array"
            },
            "type": "array"
          },
          "sheetName": {
            "description": "单表模式工作表名称",
            "type": "string"
          },
          "sheets": {
            "description": "可选：多 Sheet 模式工作表数组，每项含 name / headers / rows",
            "items": {
              "properties": {
                "headers": {
                  "items": {
                    "type": "string"
                  },
                  "type": "array"
                },
                "name": {
                  "type": "string"
                },
                "rows": {
                  "items": {
                    "items": {
                      "type": "string"
                    },
                    "type": "array"
                  },
                  "type": "array"
                }
              },
              "type": "object"
            },
            "type": "array"
          }
        },
        "required": [
          "path"
        ],
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "按页生成标准 PowerPoint (.pptx) 演示文稿保存至工作区（office.export_pptx，纯 Qenta 离线）",
      "name": "office_export_pptx",
      "parameters": {
        "properties": {
          "path": {
            "description": "工作区相对路径，如 exports/deck.pptx",
            "type": "string"
          },
          "slides": {
            "items": {
              "properties": {
                "bullets": {
                  "items": {
                    "type": "string"
                  },
                  "type": "array"
                },
                "title": {
                  "type": "string"
                }
              },
              "type": "object"
            },
            "type": "array"
          },
          "title": {
            "description": "演示文稿标题",
            "type": "string"
          }
        },
        "required": [
          "path",
          "title",
          "slides"
        ],
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "将工作区内多个交付文件打包为标准 ZIP 压缩包（office.pack_zip）",
      "name": "office_pack_zip",
      "parameters": {
        "properties": {
          "archivePath": {
            "description": "输出 ZIP 相对路径，如 exports/bundle.zip",
            "type": "string"
          },
          "files": {
            "description": "待打包的工作区文件相对路径列表",
            "items": {
              "type": "string"
            },
            "type": "array"
          }
        },
        "required": [
          "archivePath",
          "files"
        ],
        "type": "object"
      }
    },
    "type": "function"
  }
]
)json";

// Calls the executor directly, with no chat or approval around it, and with the dotted tool name.
// An answer is an object with ok and either result or error; the two helpers below check ok and
// hand out the matching part.
Json run(const TempDir& ws, std::string_view name, const Json& args) { return execute_office_tool(name, args, ws.path()); }

// If the call succeeded against expectation, the failure is recorded and an empty string returned,
// so the caller's comparison fails as well.
std::string error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.value("error", "");
}

// The reference points into the answer. A caller passing a temporary must copy the result in the
// same statement, as "auto docx = result_of(run(...))" does; one that keeps a reference needs a
// named answer.
const Json& result_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
}

}  // namespace

TEST(OfficeTools, SchemasAsTheModelSeesThem) {
    // The newline is added because the raw literal ends with one. The comparison covers the order
    // of the tools and every description, so a wording change in a schema has to be made in the
    // golden text too.
    EXPECT_EQ(office_tool_schemas().dump(2) + "\n", kSchemasGolden);
}

TEST(OfficeTools, ArgumentsOfTheWrongShapeCountAsAbsent) {
    TempDir ws;
    // Null, an array and a number are not argument objects, and each must act like an empty
    // object: the tool reports its missing input rather than throwing.
    for (const Json& args : {Json(nullptr), Json::array({1, 2}), Json(7)}) {
        EXPECT_EQ(error_of(run(ws, "office.pack_zip", args)), "请至少提供一个待打包的工作区相对路径") << args;
        // An empty path names the workspace itself, a folder.
        EXPECT_EQ(error_of(run(ws, "office.read_document", args)), "文件不存在或不是普通文件：") << args;
    }
    // A path that is not a string falls back to the default file name, and the absent title to a
    // default one, which must appear in the document.
    auto docx = result_of(run(ws, "office.export_docx", {{"path", 5}}));
    EXPECT_EQ(docx["relPath"], "exports/doc.docx");
    auto title = test::libreoffice_convert(ws / "exports/doc.docx", "txt:Text", "txt");
    ASSERT_TRUE(title) << title.error();
    EXPECT_NE(title->find("Tavro导出文档"), std::string::npos) << *title;

    test::write_file(ws / "a.docx", "x");
    // The entries 3 and null are dropped and just a.docx is packed, under the default archive
    // name. Its content is a lone x, which shows that packing does not parse the files.
    auto zip = result_of(run(ws, "office.pack_zip", {{"files", Json::array({"a.docx", 3, nullptr})}}));
    EXPECT_EQ(zip["relPath"], "exports/deliverable.zip");
    auto listed = test::package_entries(ws / "exports/deliverable.zip");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "a.docx");

    // The backslash in the path becomes a slash, and slides of the wrong type count as none, which
    // still gives a deck.
    auto deck = result_of(run(ws, "office.export_pptx", {{"path", "exports\\deck.pptx"}, {"slides", "not a list"}}));
    EXPECT_EQ(deck["relPath"], "exports/deck.pptx");
    std::vector<std::string> keys;
    for (auto it = deck.begin(); it != deck.end(); ++it) keys.push_back(it.key());
    // The exact key list pins the answer's fields and their sorted order, so an added field fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "format", "fullPath", "note", "relPath"}));
    EXPECT_EQ(deck["fullPath"], (ws / "exports/deck.pptx").string());
}

TEST(OfficeTools, SpreadsheetModes) {
    TempDir ws;
    // An empty sheets list selects the single-sheet mode. The rows are spelled out with
    // Json::array, because a braced list of pairs that each start with a string, such as {"b", 3},
    // would turn into a JSON object. No path is given, so the file gets the default name.
    const Json single{{"sheets", Json::array()},
                      {"sheetName", "自定"},
                      {"headers", {"名称", "说明"}},
                      {"rows", Json::array({Json::array({"a", "=1+2"}), Json::array({"b", 3})})}};
    result_of(run(ws, "office.export_xlsx", single));
    // A filled sheets list wins: the top-level sheetName and headers are ignored and must not
    // appear in the workbook.
    const Json multi{{"path", "m.xlsx"},
                     {"sheets", {{{"name", "甲"}, {"headers", {"h"}}, {"rows", {{"1"}}}}}},
                     {"sheetName", "ignored"},
                     {"headers", {"x"}}};
    result_of(run(ws, "office.export_xlsx", multi));
    // load_workbook returns the formulas themselves unless asked for cached values, so the script
    // can tell a formula from its result.
    const std::string script = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets: print(ws.title, list(ws.iter_rows(values_only=True)))
)";
    auto one = test::run_python(script, ws / "exports/sheet.xlsx");
    ASSERT_TRUE(one) << one.error();
    // The model's own formulas stay formulas.
    EXPECT_EQ(*one, "自定 [('名称', '说明'), ('a', '=1+2'), ('b', 3), ('合计', '=SUM(B2:B3)')]\n");
    auto many = test::run_python(script, ws / "m.xlsx");
    ASSERT_TRUE(many) << many.error();
    // The text "1" is stored as the number 1, and this sheet gets no total row.
    EXPECT_EQ(*many, "甲 [('h',), (1,)]\n");
}

TEST(OfficeTools, FailuresCarryTheirTexts) {
    TempDir ws;
    auto unknown = run(ws, "office.export_csv", Json::object());
    // The dump is compared as a whole, so this also fixes that a failure holds just error and ok.
    EXPECT_EQ(unknown.dump(), R"({"error":"未知 Office 导出工具: office.export_csv","ok":false})");
    EXPECT_TRUE(error_of(run(ws, "office.read_document", {{"path", "../x.md"}})).starts_with("ERR_PATH_ESCAPE"));
    EXPECT_EQ(error_of(run(ws, "office.read_document", {{"path", "gone.md"}})), "文件不存在或不是普通文件：gone.md");
    // The file exists, so it passes the check that stops gone.md and fails later, when it is
    // opened as a package.
    test::write_file(ws / "bad.docx", "PK broken");
    EXPECT_TRUE(error_of(run(ws, "office.read_document", {{"path", "bad.docx"}})).starts_with("打开 DOCX 失败: "));

    // An export into a folder that cannot be made fails and leaves the earlier file.
    ASSERT_EQ(run(ws, "office.export_docx", {{"path", "keep.docx"}, {"markdown", "# 一"}})["ok"], true);
    // The bytes are kept to show that the failing export below leaves the earlier file as it was.
    const auto before = test::read_file(ws / "keep.docx");
    // A regular file named plain stands where the next export needs a folder, so the folder cannot
    // be created.
    test::write_file(ws / "plain", "x");
    EXPECT_TRUE(error_of(run(ws, "office.export_xlsx", {{"path", "plain/t.xlsx"}})).starts_with("创建导出目录失败: "));
    EXPECT_EQ(test::read_file(ws / "keep.docx"), before);
}

TEST(OfficeTools, ReviewAndSummaryResultsInByteOrder) {
    TempDir ws;
    test::write_file(ws / "t.md", "# 表\n| 问题 | 责任人 |\n| --- | --- |\n| 地面湿滑需清理 | 张三 |\n");
    auto review = run(ws, "office.read_document", {{"path", "t.md"}});
    // Checking the start of the dump is enough to show the sorted order, ok before result and
    // anomalies before charCount, and that this table has no findings.
    EXPECT_TRUE(review.dump().starts_with(R"({"ok":true,"result":{"anomalies":[],"charCount":)")) << review.dump();
    // The 3 among the paths is skipped. A groupBy that is not a string counts as absent, so the
    // column is found automatically and comes out as 责任人.
    auto summary = run(ws, "office.summarize_docs", {{"paths", {"t.md", 3}}, {"groupBy", 1}});
    // summary is a named variable because r refers into it and is used to the end of the test.
    const auto& r = result_of(summary);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // All ten fields are present even without an export, so a reader of the result need not test
    // for files or relPath first.
    EXPECT_EQ(keys, (std::vector<std::string>{"anomalies", "fileCount", "files", "groupByColumn", "groups",
                                              "parseErrors", "relPath", "summaryMarkdown", "title", "totalRows"}));
    EXPECT_EQ(r["groupByColumn"], "责任人");
}
