// The module cache and the run entry points with the real engine: a macro that uses built-ins,
// globals and the associative array; errors, the cache, results, rollbacks, nested runs,
// redirection and the typed entry points.
#include "macrofixture.h"

#include "macro/kavobject.h"
#include "macro/vclkav.h"

#include "core/apperror.h"

#include <QFileInfo>
#include <cstring>

namespace {

// RunNested(module, procedure): a built-in that runs another macro, as the program's own
// built-ins do.
void KavRunNested() {
    // The call re-enters the engine while the calling macro is still on its stack. A failed inner
    // run comes back to that macro as the plain value false, not as an error, so the caller can
    // print it and carry on.
    vclkav::returnBool(RunMacro(vclkav::scriptToText(vclkav::bytesOf(0)),
                                vclkav::scriptToText(vclkav::bytesOf(1))));
}

// Throws a C++ exception out of a built-in. The engine has to turn it into a run-time error of the
// calling macro, and the tests expect RunMacro to answer false instead of letting the exception
// through.
void KavBoom() {
    throw AppError(QStringLiteral("Отказ встроенной процедуры"));
}

// The redirection request with a name buffer of 4 bytes inside a larger one.
char RedirectBuffer[16];
void KavTinyRedirect() {
    // The fill is the detector: any byte written past the four that the request admits to replaces
    // an 'x', while a real overflow still lands inside the 16-byte array.
    std::memset(RedirectBuffer, 'x', sizeof RedirectBuffer);
    // The empty braces zero every field, so what is not set below, a new file name included, goes
    // to the engine as null or zero.
    KavRedirectRequest req{};
    req.nameBuffer = RedirectBuffer;
    req.nameBufferSize = 4;
    vclkav::returnInt(EngineMessage(KAV_MSG_REDIRECT, &req, nullptr));
}

// StopMe(): the stop request as the status window's Esc sets it.
void KavStopMe() {
    // This just raises the request and returns to the macro. The run ends when the engine notices
    // the request later, which is why the macro that uses it can go on into an endless loop.
    RequestMacroStop();
}

// The strings are the names the macro texts call, and the first argument is the type of the
// result. KAV_UNDEFINED marks the two built-ins that return no value; the others must set a result
// of the declared type before they end.
void registerTestBuiltins() {
    vclkav::addProc(KAV_UNDEFINED, "StopMe", KavStopMe);
    vclkav::addProc(KAV_BOOL, "RunNested", KavRunNested);
    vclkav::addProc(KAV_UNDEFINED, "Boom", KavBoom);
    vclkav::addProc(KAV_INTEGER, "TinyRedirect", KavTinyRedirect);
}

// The document object of these tests: one property Id.
class TestDoc : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TTestDoc";
    static constexpr bool DescribesItself = false;
    TestDoc() : KavProviderObject(&KavProvider<TestDoc>::table(), "KavPayDoc") {}
    // Answers 0 with the value filled in, or -1 for a name it does not know, leaving the value
    // untouched. The comparison is case-sensitive, so macros must write doc.Id exactly. The type
    // tag and the pointed-to int32_t have to agree, because ValueSet receives the number through
    // an untyped address.
    int32_t GetPropByName(const char *name, KavValue *value) override {
        if (qstrcmp(name, "Id") != 0)
            return -1;
        const int32_t id = 42;
        kav().ValueSet(value, KAV_INTEGER, &id);
        return 0;
    }
};

} // namespace

class RunnerTest : public MacroTest {
protected:
    void SetUp() override {
        MacroTest::SetUp();
        // The registrar is added after the base fixture has set the engine up and before a test
        // runs its first module, so the extra names are known when that module is compiled.
        AddBuiltinRegistrar(900, registerTestBuiltins);
    }

    // Makes a Lua string literal of a path by adding quotes and nothing else. It does no escaping,
    // so it suits Qt paths with forward slashes; a backslash or a quote in the path would change
    // the literal.
    QString lua(const QString &path) const { return QLatin1Char('"') + path + QLatin1Char('"'); }
};

TEST_F(RunnerTest, MacroUsesBuiltinsGlobalsAndTheAssociativeArray) {
    QTemporaryDir data;
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement. Only a.txt matches the mask; b.dat is there to be passed over.
    QFile(data.filePath("a.txt")).open(QIODevice::WriteOnly);
    QFile(data.filePath("b.dat")).open(QIODevice::WriteOnly);
    // The packed form holds the year, month and day in separate bytes: 2024 * 65536 + 12 * 256 +
    // 31 = 132647967, the number the macro is expected to print for curdate.packed.
    OperationalDay = QDate(2024, 12, 31);
    // FindFirst answers through its two Ref arguments, so mask.value turns from the pattern into
    // the found name. The array key is stored as " Сумма " and read as "сумма", which works
    // because keys are compared without outer blanks and letter case. Substr counts from 1, so
    // position 3 and length 2 of "abcdef" give "cd".
    writeModule("DOC.MAC", QStringLiteral(R"(
function Main()
  local mask, attr = Ref(%1 .. "/*.txt"), Ref(0)
  assert(FindFirst(mask, attr), "FindFirst")
  print("Файл: " .. mask.value .. " " .. attr.value)
  print("День: " .. tostring(curdate) .. " " .. curdate.packed)
  local a = TAscArray()
  a.Value[" Сумма "] = 100
  print("Сумма: " .. a.Value["сумма"] .. " из " .. a.Size)
  print(Substr("abcdef", 3, 2))
  return true
end
)")
                               .arg(lua(data.path())));
    // The module is asked for in lower case and without an extension, yet DOC.MAC is found: the
    // run normalises the name first.
    EXPECT_TRUE(RunMacro(QStringLiteral("doc"), QStringLiteral("Main")));
    // However many times the macro prints, the run collects the text and shows it once, when it
    // ends.
    ASSERT_EQ(shown.size(), 1) << logLines.join('\n').toStdString();
    EXPECT_EQ(shown[0].toStdString(), QStringLiteral("Файл: a.txt 32\nДень: 31.12.2024 132647967\n"
                                                     "Сумма: 100 из 1\ncd\n")
                                          .toStdString());
    EXPECT_TRUE(outputFilesLeft().isEmpty()) << "the output file is deleted after the run";
}

TEST_F(RunnerTest, ErrorArrivesWithModuleAndLineAndTheProgramGoesOn) {
    writeModule("ERR.MAC", QStringLiteral("function Main()\n"
                                          "  print(\"до ошибки\")\n"
                                          "  local t = nil\n"
                                          "  return t.field\n"
                                          "end\n"
                                          "function Builtin() Boom() end\n"
                                          "function Ok() return true end\n"));
    EXPECT_FALSE(RunMacro(QStringLiteral("ERR"), QStringLiteral("Main")));
    const QString expected = QStringLiteral("Ошибка ERR.MAC строка 4[0]: Ошибка выполнения "
                                            "attempt to index a nil value (local 't')\n");
    EXPECT_EQ(AccumulatedEngineErrors(), expected);
    EXPECT_TRUE(logged(expected.trimmed())) << logLines.join('\n').toStdString();
    ASSERT_EQ(shown.size(), 1);
    // What was printed before the failure is kept, and the error text follows it in the same
    // output, so the user sees how far the macro got.
    EXPECT_EQ(shown[0], QStringLiteral("до ошибки\n") + expected);

    EXPECT_FALSE(RunMacro(QStringLiteral("ERR"), QStringLiteral("Builtin")));
    // Two messages are logged for one failure: the text of the exception itself, and a line giving
    // the module and the place of the call that raised it.
    EXPECT_TRUE(logged(QStringLiteral("Отказ встроенной процедуры")));
    EXPECT_TRUE(logged(QStringLiteral("ERR.MAC строка 6[0]: Ошибка встроенной процедуры")));

    // Taken after two failed runs. The second failure has thrown the compiled module away, so the
    // unchanged file is compiled once more for Ok.
    const int compiles = KavCache->compileCount();
    EXPECT_TRUE(RunMacro(QStringLiteral("ERR"), QStringLiteral("Ok")));
    EXPECT_EQ(KavCache->compileCount(), compiles + 1) << "a failed run compiles the module anew";
}

TEST_F(RunnerTest, SyntaxErrorFailsTheCompileWithItsLine) {
    writeModule("SYN.MAC", QStringLiteral("function Main()\n  x = = 1\nend\n"));
    int events = 0;
    // The hook runs inside RunMacro and counts its calls, so the check after the run also catches
    // a hook that was not called at all. The module's file name arrives in the parameter called
    // user.
    macroLinks().journalEvent = [&](int code, const QString &text, const QString &user) {
        ++events;
        EXPECT_EQ(code, 20);
        EXPECT_EQ(user, QStringLiteral("SYN.MAC"));
        EXPECT_TRUE(text.startsWith(QStringLiteral("Ошибка SYN.MAC строка 2[0]: "
                                                   "Синтаксическая ошибка")))
            << text.toStdString();
    };
    EXPECT_FALSE(RunMacro(QStringLiteral("SYN"), QStringLiteral("Main")));
    EXPECT_EQ(events, 1);
    // The cache record itself stays after the failed compile, but without an instance, so a later
    // run cannot pick up a half-built module.
    EXPECT_EQ(KavCache->CurrentRecord()->instance, nullptr);
    EXPECT_EQ(kav().KavGetInstance(), nullptr) << "the failed compile's instance is freed";
}

// The cache keeps a compiled module while the file's size, its time and the debug mode stay the
// same. Each step below changes one of these and reads the running compile count, so the steps
// depend on their order.
TEST_F(RunnerTest, CacheCompilesOnceAndAgainAfterAChange) {
    const QString module = QStringLiteral("cache");
    const QString proc = QStringLiteral("P");
    writeModule("CACHE.MAC", QStringLiteral("function P() end\n"));
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 1);

    // The new text is longer, 26 characters against 17, so the change shows in the size even if
    // both writes fall within one tick of the file's clock.
    writeModule("CACHE.MAC", QStringLiteral("function P() return 1 end\n"));
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 2) << "a new size";

    QFile file(macroDir.filePath("CACHE.MAC"));
    // ReadWrite leaves the contents alone, where WriteOnly would truncate the file and change its
    // size as well. The file has to be open for setFileTime to work.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Moves the time a minute ahead, well beyond the resolution of any file system's clock, so
    // that the time is the one thing that differs.
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60),
                                 QFileDevice::FileModificationTime));
    file.close();
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 3) << "a new time";

    KavCache->ToggleDebugMode();
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 4) << "another debug mode";
    // Switching back is a change of mode too. It adds no compile of its own to the count, because
    // each of the next two runs compiles anyway: 4 + 2 = 6.
    KavCache->ToggleDebugMode();

    DropMacroContext = true;
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 6) << "every run with the context dropped";
    // The count stays at 6 because the last compiled module outlived its run and is reused. The
    // setting therefore discards a module on the way into a run, not after it, and a step
    // transaction suspends that.
    StepTransactionActive = true;
    EXPECT_TRUE(RunMacro(module, proc));
    EXPECT_EQ(KavCache->compileCount(), 6) << "but not inside a step transaction";
}

TEST_F(RunnerTest, OnlyTheBoolFalseMakesTheRunFalse) {
    writeModule("RET.MAC", QStringLiteral("function RetFalse() return false end\n"
                                          "function RetZero() return 0 end\n"
                                          "function RetNone() end\n"
                                          "function RetNil() return nil end\n"));
    // Only a real boolean false counts as a refusal: zero, nil and no result at all mean success.
    // The last case passes an empty procedure name, which is accepted and gives true as well.
    const struct {
        const char *proc;
        bool result;
    } cases[] = {
        {"RetFalse", false}, {"RetZero", true}, {"RetNone", true}, {"RetNil", true}, {"", true}};
    for (const auto &c : cases)
        EXPECT_EQ(RunMacro(QStringLiteral("RET"), QString::fromLatin1(c.proc)), c.result) << c.proc;
    EXPECT_EQ(KavCache->compileCount(), 1) << "a false result keeps the module compiled";
    EXPECT_TRUE(shown.isEmpty()) << "empty output is not shown";
}

TEST_F(RunnerTest, MissingModuleIsReportedAndNothingStays) {
    EXPECT_FALSE(RunMacro(QStringLiteral("nope"), QStringLiteral("Main")));
    // The message carries the normalised name, NOPE.MAC, although the call said "nope".
    EXPECT_EQ(boxes, QStringList{QStringLiteral("|Не найден файл NOPE.MAC")});
    EXPECT_TRUE(outputFilesLeft().isEmpty());
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(RunnerTest, SharedSessionIsRolledBackAfterRunsOutsideStepTransactions) {
    int rollbacks = 0;
    // The answer stays true even after a rollback, so every point at which the runner would roll
    // back is counted separately.
    macroLinks().sessionInTransaction = [] { return true; };
    macroLinks().rollbackSession = [&] { ++rollbacks; };
    writeModule("RB.MAC", QStringLiteral("function P() end\nfunction Bad() error('x') end\n"));
    EXPECT_TRUE(RunMacro(QStringLiteral("RB"), QStringLiteral("P")));
    EXPECT_EQ(rollbacks, 1);
    StepTransactionActive = true;
    EXPECT_TRUE(RunMacro(QStringLiteral("RB"), QStringLiteral("P")));
    EXPECT_FALSE(RunMacro(QStringLiteral("RB"), QStringLiteral("Bad")));
    EXPECT_EQ(rollbacks, 1) << "the step engine decides inside its transaction";
    StepTransactionActive = false;
    EXPECT_FALSE(RunMacro(QStringLiteral("RB"), QStringLiteral("Bad")));
    // One rollback came from the first run, none from the two inside the step transaction, and two
    // from the last: 1 + 0 + 2 = 3. The run-time error and the end of the run each ask the session
    // anew, and it still claims a transaction.
    EXPECT_EQ(rollbacks, 3) << "the run-time error and the end of the run";
}

// Outputs appear in the order in which the runs end, so both inner runs come before the outer one
// that started first. The outer text is complete and in order, which shows that the inner runs
// wrote to outputs of their own.
TEST_F(RunnerTest, NestedRunsKeepTheOuterRunsOutput) {
    writeModule("A.MAC", QStringLiteral("function Main()\n"
                                        "  print('A before')\n"
                                        "  local ok = RunNested('B', 'P')\n"
                                        "  print('A after ' .. tostring(ok))\n"
                                        "  local bad = RunNested('B', 'Bad')\n"
                                        "  print('A again ' .. tostring(bad))\n"
                                        "  return true\n"
                                        "end\n"));
    writeModule("B.MAC", QStringLiteral("function P() print('B') return true end\n"
                                        "function Bad() error('bad') end\n"));
    EXPECT_TRUE(RunMacro(QStringLiteral("A"), QStringLiteral("Main")));
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], QStringLiteral("B\n"));
    EXPECT_TRUE(shown[1].contains(QStringLiteral("Ошибка B.MAC строка 2[0]")));
    EXPECT_EQ(shown[2], QStringLiteral("A before\nA after true\nA again false\n"));
    // The inner runs had the engine working in another module's instance. Once the last run is
    // over, the current instance must again be the one held by cache record 0.
    EXPECT_EQ(kav().KavGetInstance(), KavCache->GetRecord(0)->instance);
}

TEST_F(RunnerTest, NestedFailingRunOfTheSameModuleLeavesTheOuterRunStanding) {
    writeModule("SELF.MAC", QStringLiteral("function Main()\n"
                                           "  local ok = RunNested('SELF', 'Bad')\n"
                                           "  print('after ' .. tostring(ok))\n"
                                           "  return true\n"
                                           "end\n"
                                           "function Bad() error('bad') end\n"
                                           "function Ok() return true end\n"));
    // the module's context was discarded under the outer run, which therefore answers false
    EXPECT_FALSE(RunMacro(QStringLiteral("SELF"), QStringLiteral("Main")));
    ASSERT_FALSE(shown.isEmpty());
    // The failing inner run shows its own error output first, so just the last entry belongs to
    // the outer run. It proves that Main went on after the failure and printed, although its true
    // answer was not taken over.
    EXPECT_EQ(shown.last(), QStringLiteral("after false\n"));
    // The module is usable again straight away, because the next run compiles it afresh.
    EXPECT_TRUE(RunMacro(QStringLiteral("SELF"), QStringLiteral("Ok")));
}

TEST_F(RunnerTest, RedirectionWritesIntoAnotherFileAndComesBack) {
    const QString other = tempDir.filePath(QStringLiteral("other.txt"));
    // A Redirect to the file already in use answers false and changes nothing; without an argument
    // it returns to the run's own output. The first call also gives back the previous name, which
    // Main requires to be non-empty.
    writeModule("RED.MAC", QStringLiteral("function Main()\n"
                                          "  print('one')\n"
                                          "  local changed, previous = Redirect(%1)\n"
                                          "  print('two')\n"
                                          "  assert(not Redirect(%1), 'the same file again')\n"
                                          "  Redirect()\n"
                                          "  print('three')\n"
                                          "  return changed and previous ~= ''\n"
                                          "end\n"
                                          "function Tiny() return TinyRedirect() end\n")
                               .arg(lua(other)));
    EXPECT_TRUE(RunMacro(QStringLiteral("RED"), QStringLiteral("Main")));
    ASSERT_EQ(shown.size(), 1);
    // "three" lands after "one": coming back continues the run's own file and does not start it
    // over.
    EXPECT_EQ(shown[0], QStringLiteral("one\nthree\n"));
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("two\n"));

    EXPECT_TRUE(RunMacro(QStringLiteral("RED"), QStringLiteral("Tiny")));
    const QByteArray base = QFile::encodeName(tempDir.path());
    // A buffer of 4 receives three bytes of the file name and the closing zero; a name that begins
    // with /tmp would arrive as "/tm". The explicit length makes the comparison include that zero.
    EXPECT_EQ(QByteArray(RedirectBuffer, 4), base.left(3) + '\0');
    EXPECT_EQ(QByteArray(RedirectBuffer + 4, 12), QByteArray(12, 'x')) << "nothing past the size";
}

TEST_F(RunnerTest, TypedEntryPointsPassTheirArguments) {
    // In the raw string the backslashes reach Lua, which reads them as decimal byte codes: 164,
    // 162 and 160 are "два" in code page 866. Written this way, the expected bytes do not depend
    // on how the module file is encoded.
    writeModule("TYPED.MAC", QStringLiteral(R"(
function Int(n) return n == 7 end
function IntStrStr(n, a, b) return n == 1 and a == "один" and b == "два" end
function Str(s) return s == "строка" end
function Day(d) return d == Date(2024, 12, 31) end
function Make(n) local a = TAscArray() a.Value["n"] = n return a end
function GateRecord(n, letter, text) return n == 3 and letter == "TXT" and text == "\164\162\160" end
)"));
    const QString m = QStringLiteral("TYPED");
    EXPECT_TRUE(RunMacroInt(m, QStringLiteral("Int"), 7));
    EXPECT_FALSE(RunMacroInt(m, QStringLiteral("Int"), 8));
    EXPECT_TRUE(RunMacroIntStrStr(m, QStringLiteral("IntStrStr"), 1, QStringLiteral("один"),
                                  QStringLiteral("два")));
    EXPECT_TRUE(RunMacroStr(m, QStringLiteral("Str"), QStringLiteral("строка")));
    // A received record's text comes in code page 866 ("два") under either macro code page.
    const bool codePage = KAVCODEPAGE;
    for (const bool oem : {false, true}) {
        KAVCODEPAGE = oem;
        EXPECT_TRUE(RunMacroGateRecord(m, QStringLiteral("GateRecord"), 3, QStringLiteral("TXT"),
                                       QStringLiteral("два")))
            << oem;
    }
    // The setting is global, so the value saved before the loop is put back for the calls that
    // follow.
    KAVCODEPAGE = codePage;
    EXPECT_TRUE(RunMacroDate(m, QStringLiteral("Day"), DateToPacked(QDate(2024, 12, 31))));

    KavObject *obj = nullptr;
    ASSERT_TRUE(RunMacroIntObj(m, QStringLiteral("Make"), 5, &obj));
    ASSERT_NE(obj, nullptr);
    // The macro calls the class TAscArray, but the object names itself TKavAscArray.
    EXPECT_STREQ(obj->table->TypeName(obj), "TKavAscArray");
    // Release returns the number of references left. Zero means the caller held the last one, so
    // the object has to be released here and must not be used afterwards.
    EXPECT_EQ(obj->table->Release(obj), 0) << "the run's own references are gone when it ends";
}

TEST_F(RunnerTest, DocumentEntryPointsWrapTheDocument) {
    bool restrictedSeen = false;
    // The hook refuses a null document and otherwise makes a new TestDoc for each call. The test
    // keeps no pointer to it, so its life depends on the references its receiver holds.
    macroLinks().wrapDocument = [&](TDoc *doc, bool restricted) -> KavObject * {
        restrictedSeen = restricted;
        return doc ? (new TestDoc)->object() : nullptr;
    };
    writeModule("DOCS.MAC", QStringLiteral(R"(
function Main(doc) return doc.Id == 42 end
function WithText(text, doc) return text == "т" and doc.Id == 42 end
function IntStr(n, doc) return "abc" .. n .. doc.Id end
function IntOnly(n, doc) return n end
function Post(...)
  local doc, day = ...
  return select('#', ...) == 2 and doc.Id == 42 and day == Date(2024, 12, 31)
         and GlobalDoc.size == 16
end
)"));
    const QString m = QStringLiteral("DOCS");
    // Not a real document: the address just has to differ from null, which is all the hook above
    // looks at. Nothing on the way to the hook may dereference it.
    auto *doc = reinterpret_cast<TDoc *>(0x1);
    EXPECT_TRUE(RunDocMacro(m, QStringLiteral("Main"), doc));
    EXPECT_TRUE(CallDocMacro(m, QStringLiteral("Main"), doc));
    EXPECT_TRUE(RunDocMacroStr(m, QStringLiteral("WithText"), QStringLiteral("т"), doc));
    StepTransactionActive = true;
    QString out;
    // The answer is the length of the returned text: "abc", 5 and 42 join into "abc542", which is
    // 6 characters.
    EXPECT_EQ(RunDocMacroIntStr(5, m, QStringLiteral("IntStr"), doc, &out), 6);
    EXPECT_EQ(out, QStringLiteral("abc542"));
    EXPECT_TRUE(restrictedSeen) << "documents are restricted inside step transactions";
    out = QStringLiteral("kept");
    // IntOnly returns a number, not a text, so the length is 0 and the caller's string keeps its
    // old value.
    EXPECT_EQ(RunDocMacroIntStr(5, m, QStringLiteral("IntOnly"), doc, &out), 0);
    EXPECT_EQ(out, QStringLiteral("kept"));

    // The record reaches the macro as the global GlobalDoc, not as an argument, so Post must count
    // exactly two arguments and find a size of 16.
    char record[16] = {};
    KavRecordDesc buffer{record, 16};
    EXPECT_TRUE(RunMacroWithGlobalDoc(m, QStringLiteral("Post"), &buffer, doc,
                                      DateToPacked(QDate(2024, 12, 31))));

    const int compiles = KavCache->compileCount();
    // No module OTHER was written. The absence of a "file not found" box shows that the document
    // is wrapped before the module is even looked for.
    EXPECT_FALSE(RunDocMacro(QStringLiteral("OTHER"), QStringLiteral("Main"), nullptr))
        << "a document that cannot be wrapped runs nothing";
    EXPECT_EQ(KavCache->compileCount(), compiles);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(RunnerTest, PrintingDocumentsGoesIntoOneOutput) {
    // Unlike the hook in the previous test, this one gives an object for a null document too, so
    // the callback below can pass nullptr.
    macroLinks().wrapDocument = [](TDoc *, bool) { return (new TestDoc)->object(); };
    writeModule("FORMPRN.MAC", QStringLiteral("function Print(doc) print('doc ' .. doc.Id) end\n"));
    QList<PrintRow> rows{{1, 10}, {1, 11}, {1, 12}};
    PrintDocumentsByMacro(rows, true, [](const PrintRow &row) {
        if (row.documentId != 11) // this one cannot be opened
            RunDocMacro(QStringLiteral("FORMPRN"), QStringLiteral("Print"), nullptr);
    });
    ASSERT_EQ(shown.size(), 1);
    // Three rows, one of them skipped, make two separate runs, yet their text is shown once.
    // PrintDocumentsByMacro holds the output open across the runs of its callback.
    EXPECT_EQ(shown[0], QStringLiteral("doc 42\ndoc 42\n"));
}

TEST_F(RunnerTest, GlobalSymbolsFollowTheProgram) {
    OperationalDay = QDate(2024, 12, 31);
    BankDay = DateToPacked(QDate(2024, 12, 30));
    OWNNODE = 12;
    CurrentUserId = QStringLiteral("7");
    OWNNAME = QStringLiteral("Банк");
    ARMS = QStringLiteral("1,2");
    NOFERROWIN = false;
    writeModule("GLOB.MAC", QStringLiteral("function G() return tostring(curdate) .. '|' .. "
                                           "tostring(bankdate) .. '|' .. numnode .. '|' .. "
                                           "numdprt .. '|' .. oper .. '|' .. name_bank .. '|' "
                                           ".. ARMs end\n"));
    // Calls RunFunction directly, because RunMacro would reduce the returned text to a boolean.
    // The value must be made before the call and cleared after it, and the text is taken out
    // before the clearing.
    auto globals = [] {
        KavValue result;
        kav().ValueMake(&result);
        EXPECT_TRUE(
            KavCache->RunFunction(QStringLiteral("GLOB"), QStringLiteral("G"), nullptr, &result));
        const QString text = vclkav::scriptToText(result.type == KAV_STRING ? result.u.s : "");
        kav().ValueClear(&result);
        return text;
    };
    EXPECT_EQ(globals(), QStringLiteral("31.12.2024|30.12.2024|12|0|7|Банк|1,2"));
    OperationalDay = QDate(2025, 1, 2);
    EXPECT_TRUE(globals().startsWith(QStringLiteral("02.01.2025|"))) << "read at every run";
    EXPECT_EQ(KavCache->compileCount(), 1);
    NOFERROWIN = true;
    KavCache->Clear();
    // BankDay still holds 30.12.2024, but with NOFERROWIN set bankdate gives the operational day.
    // The cache is cleared first so that the module is built under the new setting.
    EXPECT_TRUE(globals().startsWith(QStringLiteral("02.01.2025|02.01.2025|")));
    NOFERROWIN = false;
    OWNNODE = 0;
    CurrentUserId.clear();
    OWNNAME.clear();
    ARMS.clear();
    BankDay = 0;
}

TEST_F(RunnerTest, TextsCrossInCodePage866WhenTheSettingSaysSo) {
    // The literal in the module, the argument and the global name_bank must all reach Lua in the
    // same bytes; otherwise the comparison with 'Привет' would fail and the run would answer
    // false.
    KAVCODEPAGE = true;
    OWNNAME = QStringLiteral("Банк");
    writeModule("CP.MAC", QStringLiteral("function Main(s)\n"
                                         "  print(s .. ' ' .. name_bank)\n"
                                         "  return s == 'Привет'\n"
                                         "end\n"
                                         "function Bad() error('Сбой') end\n"));
    EXPECT_TRUE(
        RunMacroStr(QStringLiteral("CP"), QStringLiteral("Main"), QStringLiteral("Привет")));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], QStringLiteral("Привет Банк\n"));
    EXPECT_FALSE(RunMacro(QStringLiteral("CP"), QStringLiteral("Bad")));
    // Lua's error puts the place of the call before a text message. Here the text follows the
    // heading directly, so the bridge has taken that prefix off.
    EXPECT_TRUE(AccumulatedEngineErrors().contains(QStringLiteral("Ошибка выполнения Сбой")))
        << AccumulatedEngineErrors().toStdString();
    OWNNAME.clear();
}

TEST_F(RunnerTest, AStoppedRunFailsRollsBackAndTheProgramGoesOn) {
    writeModule("LOOP.MAC", QStringLiteral("function Main()\n"
                                           "  print('начало')\n"
                                           "  StopMe()\n"
                                           "  while true do end\n"
                                           "end\n"
                                           "function Ok() return true end\n"));
    bool inTransaction = true;
    int rollbacks = 0;
    macroLinks().sessionInTransaction = [&] { return inTransaction; };
    macroLinks().rollbackSession = [&] {
        ++rollbacks;
        // After one rollback the session reports no transaction, as a real one would. The count is
        // therefore checked as at least one, not as an exact number.
        inTransaction = false;
    };
    EXPECT_FALSE(RunMacro(QStringLiteral("LOOP"), QStringLiteral("Main")));
    EXPECT_TRUE(KavCache->lastRunFailed());
    EXPECT_GE(rollbacks, 1);
    EXPECT_TRUE(logged(QStringLiteral("Ошибка LOOP.MAC строка 4[0]: Выполнение макроса прервано")))
        << logLines.join('\n').toStdString();
    EXPECT_TRUE(outputFilesLeft().isEmpty()) << "the output file is closed and removed";
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("начало\n")));
    EXPECT_FALSE(MacroStopRequested()) << "the request ends with the run";

    EXPECT_TRUE(RunMacro(QStringLiteral("LOOP"), QStringLiteral("Ok")));
    // The flag describes the latest run, so a successful one has to reset it.
    EXPECT_FALSE(KavCache->lastRunFailed());
}

TEST_F(RunnerTest, FailedRunsAreToldFromAFalseAnswer) {
    writeModule("ANS.MAC", QStringLiteral("function No() return false end\n"
                                          "function Yes() end\n"
                                          "function Bad() error('плохо') end\n"));
    writeModule("SYN.MAC", QStringLiteral("function Main( end\n"));
    struct Case {
        const char *module;
        const char *procedure;
        bool answer;
        // RunMacro answers false both for a macro that says no and for one that broke;
        // lastRunFailed separates them. A missing procedure, a syntax error and a missing file all
        // count as failures.
        bool failed;
    } cases[] = {
        {"ANS", "Yes", true, false},  {"ANS", "No", false, false},
        {"ANS", "Bad", false, true},  {"ANS", "Missing", false, true},
        {"SYN", "Main", false, true}, {"NOSUCH", "Main", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + "." + c.procedure);
        EXPECT_EQ(RunMacro(QString::fromLatin1(c.module), QString::fromLatin1(c.procedure)),
                  c.answer);
        EXPECT_EQ(KavCache->lastRunFailed(), c.failed);
    }
}

TEST_F(RunnerTest, EngineMessagesReadInRussianInBothCodePages) {
    for (bool oem : {false, true}) {
        SCOPED_TRACE(oem);
        KAVCODEPAGE = oem;
        // Clearing the cache makes the module compile again under the new code page. The log is
        // emptied as well, or the second pass could be satisfied by lines left from the first.
        KavCache->Clear();
        logLines.clear();
        writeModule("RU.MAC", QStringLiteral("function Assign() curdate = 1 end\n"
                                             "function Empty() error({}) end\n"
                                             "function Mixed() return Money(1) + {} end\n"
                                             "function Own() error('Сумма не задана') end\n"));
        EXPECT_FALSE(RunMacro(QStringLiteral("RU"), QStringLiteral("Assign")));
        EXPECT_TRUE(logged(QStringLiteral("Ошибка выполнения глобальная переменная curdate "
                                          "только для чтения")))
            << logLines.join('\n').toStdString();
        // The error value here is a table, which has no text to show, so a fixed phrase takes its
        // place.
        EXPECT_FALSE(RunMacro(QStringLiteral("RU"), QStringLiteral("Empty")));
        EXPECT_TRUE(logged(QStringLiteral("(ошибка без текста)")));
        EXPECT_FALSE(RunMacro(QStringLiteral("RU"), QStringLiteral("Mixed")));
        EXPECT_TRUE(logged(QStringLiteral("арифметика над значением, которое не является числом")));
        EXPECT_FALSE(RunMacro(QStringLiteral("RU"), QStringLiteral("Own")));
        EXPECT_TRUE(logged(QStringLiteral("Ошибка выполнения Сумма не задана")));
    }
}
