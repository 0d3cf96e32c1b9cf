// The bridge's built-ins as macros call them: texts, files and directories, ini values,
// commands, and the associative array.
#include "macrofixture.h"

#include <cerrno>

// The tests write a macro module into the fixture's directory, run one of its procedures and let
// the macro check the results itself with assert and error. A failed check inside the macro ends
// the run with an error, which expectRuns turns into a test failure. The C++ side then looks at
// what the macro left outside: file contents, log lines, message boxes and global flags.
class BuiltinsTest : public MacroTest {
protected:
    // Runs the procedure with one text argument; on failure shows the engine's errors.
    void expectRuns(const QString &module, const QString &proc, const QString &arg = {}) {
        // The argument is passed even to procedures declared without parameters, as an empty text.
        // What counts is that the run succeeds, not what the procedure returns: the Main of VIEW
        // and SCR return nothing and are expected to pass as well.
        EXPECT_TRUE(RunMacroStr(module, proc, arg)) << AccumulatedEngineErrors().toStdString();
    }
};

TEST_F(BuiltinsTest, TextBuiltinsGiveTheirResults) {
    // Substr counts from 1: position 3 of "abcdef" gives "cdef", positions 0 and 7 give an empty
    // text, and a length of 10 from position 5 is cut to "ef". VclStrSubst does not scan what it
    // has inserted, so four "a" replaced by "aa" become eight. Base64 breaks lines at 76
    // characters: 57 bytes make 19 groups of 4, a full line, and the line end follows even with
    // nothing after it. Decoding stops at a zero byte, so "a\0b" comes back as "a".
    writeModule("TEXTS.MAC", QStringLiteral(R"(
function Main()
  local cases = {
    {Substr("abcdef", 3), "cdef"}, {Substr("abcdef", 3, 2), "cd"}, {Substr("abcdef", 6), "f"},
    {Substr("abcdef", 7), ""}, {Substr("abcdef", 0), ""}, {Substr("abcdef", 5, 10), "ef"},
    {Substr("abcdef", 2, 0), ""}, {Substr(5, 1), ""},
    {Trim("\t text \n  "), "text"}, {Trim("   "), ""}, {Trim(5), ""},
    {VclStrSubst("aaaa", "aa", "b"), "bb"}, {VclStrSubst("aaaa", "a", "aa"), "aaaaaaaa"},
    {VclStrSubst("abc", "", "x"), "abc"}, {VclStrSubst("abcb", "b", ""), "ac"},
    {VclStrSubst("", "a", "b"), ""}, {VclStrSubst("Abc", "a", "x"), "Abc"},
    {EncodeToBase64("abc"), "YWJj"}, {DecodeFromBase64("YW\r\nJj"), "abc"},
    {EncodeToBase64(string.rep("a", 57)), string.rep("YWFh", 19) .. "\r\n"},
    {DecodeFromBase64(EncodeToBase64("a\0b")), "a"},
    {DosToWin(WinToDos("Привет")), "Привет"}, {#WinToDos("Привет"), 6},
  }
  for i, c in ipairs(cases) do
    if c[1] ~= c[2] then error("case " .. i .. " gave [" .. tostring(c[1]) .. "]") end
  end
  assert(DosToWin(5) == nil)
  local err = Ref("")
  assert(DecodeFromBase64("YQ==YQ==", err) == "" and err.value ~= "", "a broken text")
  return true
end
)"));
    expectRuns(QStringLiteral("TEXTS"), QStringLiteral("Main"));
}

TEST_F(BuiltinsTest, FileBuiltinsWorkOnTheFileSystem) {
    QTemporaryDir data;
    QDir(data.path()).mkdir(QStringLiteral("sub"));
    // The files are made empty, and b.txt comes before a.txt so that the sorted order expected
    // from the search does not simply follow the order of creation.
    for (const char *name : {"b.txt", "a.txt", "empty", ".hidden"})
        QFile(data.filePath(name)).open(QIODevice::WriteOnly);
    // The attribute passed to FindFirst selects entries and is then overwritten with that of the
    // entry found: 32 for a file, 16 for a directory. The search must keep its first selection,
    // since with 16 + 32 the directory sub still turns up after the variable has become 32. The
    // mask "*.*" matches names without a dot too, and "empty.*" finds empty. MakeDir answers 0 or
    // the system's error number, which is why EEXIST is put in for the placeholder; another
    // percent sign with a digit in this text would be replaced as well.
    writeModule("FILES.MAC", QStringLiteral(R"(
local function exists(path) return FindFirst(Ref(path), Ref(0)) end
local function list(mask, attr)
  local m, a, names = Ref(mask), Ref(attr), {}
  if FindFirst(m, a) then
    repeat names[#names + 1] = m.value .. ":" .. a.value until not FindNext(m, a)
  end
  return table.concat(names, ",")
end
function Main(dir)
  local files = list(dir .. "/*.txt")
  assert(files == "a.txt:32,b.txt:32", files)
  local mask = Ref(dir .. "/*")
  assert(FindFirst(mask) and mask.value == ".hidden", "hidden files match by default")
  local plain = list(dir .. "/*", 32)
  assert(plain == "a.txt:32,b.txt:32,empty:32", plain)
  local all = list(dir .. "/*", 16 + 32)
  assert(all == "a.txt:32,b.txt:32,empty:32,sub:16", all)
  assert(not FindNext(mask) and not FindNext(mask), "the search stays at its end")
  assert(not FindFirst(Ref(dir .. "/*.none")))
  local dotted = list(dir .. "/*.*", 32) .. "|" .. list(dir .. "/empty.*")
  assert(dotted == "a.txt:32,b.txt:32,empty:32|empty:32", dotted)

  assert(not CopyFile(dir .. "/empty", dir .. "/empty2"), "an empty source answers false")
  assert(exists(dir .. "/empty2"), "but the target is made")
  assert(not CopyFile(dir .. "/none", dir .. "/none2") and not exists(dir .. "/none2"))
  assert(WriteStrToFile("hello", dir .. "/w.txt"))
  assert(WriteStrToFile(" world", dir .. "/w.txt", "ab"))
  assert(not WriteStrToFile("x", dir .. "/nodir/w.txt"))
  assert(CopyFile(dir .. "/w.txt", dir .. "/c.txt"))
  assert(MoveFile(dir .. "/c.txt", dir .. "/sub/m.txt"))
  assert(exists(dir .. "/sub/m.txt") and not exists(dir .. "/c.txt"))
  assert(not MoveFile(dir .. "/none", dir .. "/x"))
  assert(DeleteFile(dir .. "/sub/m.txt") and not DeleteFile(dir .. "/sub/m.txt"))
  assert(MakeDir(dir .. "/new") == 0 and MakeDir(dir .. "/new") == %1 and MakeDir(5) == -1)
  assert(RemoveDir(dir .. "/new") == 0 and RemoveDir(dir .. "/new") ~= 0)
  assert(Spawn("exit 3") == 3 and Spawn(5) == nil)
  return true
end
)")
                                 .arg(EEXIST));
    expectRuns(QStringLiteral("FILES"), QStringLiteral("Main"), data.path());
    // The macro wrote "hello" and then added " world" in mode "ab". It moved the copy c.txt and
    // not w.txt, so the joined text must still be under the first name.
    QFile w(data.filePath("w.txt"));
    ASSERT_TRUE(w.open(QIODevice::ReadOnly));
    EXPECT_EQ(w.readAll(), QByteArray("hello world"));
    // The three lines belong to calls the macro saw answer false: moving the absent file none,
    // deleting m.txt a second time, and writing into the absent directory nodir.
    EXPECT_TRUE(logged(QStringLiteral("RenameFile : не могу переместить ")));
    EXPECT_TRUE(logged(QStringLiteral("Не могу удалить ")));
    EXPECT_TRUE(logged(QStringLiteral("KavWriteStrToFile: не могу открыть файл ")));
}

TEST_F(BuiltinsTest, IniValuesWithoutSecrets) {
    QTemporaryDir work;
    // The ini files are looked up from the current directory, so the process moves into the
    // temporary one for the length of the test.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    // Opening for writing truncates, which lets the later call replace tarvolt.ini completely. The
    // file is closed when the lambda returns, so its text is on disk before a macro reads it.
    auto write = [&](const char *name, const QByteArray &text) {
        QFile f(work.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The same kind of key stands in two sections on purpose: Common is the one whose secrets are
    // held back, while the address in Other is expected with its password untouched.
    write("tarvolt.ini", "[Common]\nDATABASE=base.db\n_PASSWORD_=secret\n"
                         "STOREDPWKEY=0011223344556677\n"
                         "[Other]\nDATABASE=postgresql://u:secret@h/db\n");
    // A name without an extension gets ".Ini" added. The differing values v and w show which of
    // the two files answered.
    write("Extra.Ini", "[S]\nK=v\n");
    write("Extra.cfg", "[S]\nK=w\n");
    ASSERT_TRUE(QDir(work.path()).mkdir(QStringLiteral("sub")));
    write("sub/Deep.Ini", "[S]\nK=d\n");
    // The link reaches the same file under another name, so holding back the password keys has to
    // depend on the file that is opened and not on the spelling of its name.
    ASSERT_TRUE(QFile::link(work.filePath("tarvolt.ini"), work.filePath("alias.ini")));
    // The functions differ in how they answer a missing key: GetInit gives an empty text,
    // GetIniFile gives "<Undefined>", and a wrong or missing argument gives nil in both. The
    // absolute path names a file that exists, yet it is not found because it is appended to the
    // directory. Section and key are compared without regard to case, and " storedpwkey " with its
    // blanks must be refused like the plain key. The path "sub/../tarvolt.ini" needs the directory
    // sub to exist.
    writeModule("INI.MAC", QStringLiteral(R"(
function Main()
  assert(GetInit("DATABASE") == "base.db")
  assert(GetInit("_PASSWORD_") == "", "the stored password is never handed out")
  assert(GetInit("MISSING") == "" and GetInit(5) == nil)
  assert(GetIniFile("K", "S", "Extra") == "v" and GetIniFile("K", "S", "Extra.cfg") == "w")
  assert(GetIniFile("MISSING", "S", "Extra") == "<Undefined>")
  assert(GetIniFile("K", "S", "Absent") == "<Undefined>")
  assert(GetIniFile("DATABASE", "common") == "base.db")
  assert(GetIniFile("_PASSWORD_", "Common") == "<Undefined>")
  assert(GetIniFile("K") == nil)
  assert(GetIniFile("K", "S", "sub/Deep") == "d")
  assert(GetIniFile("K", "S", "%1/Extra.Ini") == "<Undefined>", "a path goes behind the directory")
  assert(GetIniFile("DATABASE", "Common", "alias.ini") == "base.db")
  for _, name in ipairs({"./tarvolt.ini", "sub/../tarvolt.ini", "alias.ini"}) do
    for _, key in ipairs({"_PASSWORD_", "STOREDPWKEY", " storedpwkey "}) do
      assert(GetIniFile(key, "common", name) == "<Undefined>", name .. key)
    end
  end
  assert(GetInit("STOREDPWKEY") == "", "the key of the stored password is never handed out")
  assert(GetIniFile("DATABASE", "Other") == "postgresql://u:secret@h/db", "another section as it is")
  return true
end

function PgAddress()
  assert(GetInit("DATABASE") == "postgresql://u@h/db?sslmode=require", GetInit("DATABASE"))
  assert(GetIniFile("DATABASE", "Common", "alias.ini") == "postgresql://u@h/db?sslmode=require")
  return true
end
)")
                               .arg(work.path()));
    expectRuns(QStringLiteral("INI"), QStringLiteral("Main"));
    // The database address never carries its password to a macro.
    write("tarvolt.ini",
          "[Common]\nDATABASE=postgresql://u:secret@h/db?password=x&sslmode=require\n");
    // Both places of the password go, "u:secret@" becoming "u@" and "password=x" leaving the
    // query, while sslmode stays. The run also shows that the values of the first run are not
    // kept, since the file changed in between.
    expectRuns(QStringLiteral("INI"), QStringLiteral("PgAddress"));
    // The temporary directory is removed when the test ends, so the process has to leave it first
    // or later tests would start in a directory that is gone.
    QDir::setCurrent(previous);
}

TEST_F(BuiltinsTest, ViewTxtFileOfAMissingFileSaysSo) {
    writeModule("VIEW.MAC", QStringLiteral("function Main() ViewTxtFile('/nowhere/x.txt') end\n"));
    expectRuns(QStringLiteral("VIEW"), QStringLiteral("Main"));
    // The missing file is no error of the macro: the run succeeds and the user gets a box,
    // recorded by the fixture as caption, bar and text.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("ViewTxtFile|Файл /nowhere/x.txt не найден")});
}

TEST_F(BuiltinsTest, AssociativeArrayKeysAreTrimmedAndCaseBlind) {
    // A number reads by position from 0, so Value[Size] is already past the end, but assigning by
    // number raises an error. Writing "ключ" after "Ключ" changes the value at position 0 and
    // leaves Size at 2. Adding "list" makes it 3, and deleting "КЛЮЧ" brings it back to 2. Delete
    // ignores case yet takes blanks literally, so " Ключ " removes nothing and answers 0.
    writeModule("ASC.MAC", QStringLiteral(R"(
function Main()
  local a = TAscArray()
  a.Value[" Ключ "] = 1
  assert(a.Value["КЛЮЧ"] == 1, "trimmed and without regard to case")
  assert(a:Delete(" Ключ ") == 0, "Delete does not trim")
  a.Value["second"] = 2
  assert(a.Value[0] == 1 and a.Value[1] == 2 and a.Value[a.Size] == nil)
  a.Value["ключ"] = 3
  assert(a.Size == 2 and a.Value[0] == 3, "a present key keeps its place")
  assert(a.Value[""] == nil and a.Value["   "] == nil)
  assert(not pcall(function() a.Value["  "] = 5 end), "a key of blanks refuses")
  assert(not pcall(function() a.Value[7] = 5 end), "so does a number")
  a.Value["list"] = {1, 2}
  local got = a.Value["list"]
  got[1] = 9
  assert(a.Value["list"][1] == 1, "the getter hands out a copy")
  assert(a:Delete("КЛЮЧ") == 1 and a:Delete(5) == 0 and a.Size == 2)
  assert(a:Clear() == 1 and a.Size == 0)
  return true
end
)"));
    expectRuns(QStringLiteral("ASC"), QStringLiteral("Main"));
}

TEST_F(BuiltinsTest, ScreenBuiltinsRaiseTheProgramsFlags) {
    // Cleared beforehand, so that a flag raised earlier in the test program cannot make the checks
    // pass.
    RefreshRequested = false;
    ExitRequested = false;
    writeModule("SCR.MAC", QStringLiteral("function Main() RefreshScreen() ExitScreen() end\n"));
    expectRuns(QStringLiteral("SCR"), QStringLiteral("Main"));
    EXPECT_TRUE(RefreshRequested);
    EXPECT_TRUE(ExitRequested);
    // The fixture's TearDown does not reset these two flags, so the test lowers them itself for
    // whatever runs next.
    RefreshRequested = false;
    ExitRequested = false;
}
