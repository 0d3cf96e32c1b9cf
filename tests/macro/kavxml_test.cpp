// Macro values as XML text and back (KAV2XML, XML2KAV), and the property bag and XML string
// classes they use.
#include "macrofixture.h"

// The tests run a macro that converts values and prints the results, then compare the printed text
// with the expected one. The print output reaches the test through the view callback of the
// fixture's module cache, which adds the text of the output file to shown. The run method joins
// these texts, so one string holds everything a macro printed.
class KavXmlTest : public MacroTest {
protected:
    // Runs Main of a module; the printed lines.
    std::string run(const QString &source) {
        writeModule("XML.MAC", source);
        // The list grows with every output file viewed, so it is emptied to hold the output of
        // this run alone.
        shown.clear();
        const bool ok = RunMacro(QStringLiteral("XML"), QStringLiteral("Main"));
        EXPECT_TRUE(ok) << logLines.join('\n').toStdString() << shown.join('\n').toStdString();
        // Trimming removes the line end of the last print, which is why the expected texts end
        // without one. Blanks at the very start of the output are lost too.
        return shown.join(QString()).trimmed().toStdString();
    }
};

TEST_F(KavXmlTest, WritesEveryKindOfValue) {
    // W prints the XML and the error text with a bar between them, so an empty right side means
    // success. The bag sets Sum, Name and then SUM to show that the last assignment meets the
    // first member again.
    const std::string out = run(QStringLiteral(R"LUA(
function W(v)
  local e = Ref("")
  local x = KAV2XML(v, e)
  print(x .. "|" .. e.value)
end
function Main()
  W(nil) W(Null) W(-5) W(true) W("") W("a<b/c") W(1.5) W(1e20) W(-1.5e-7) W(123456789012.25)
  W(Date(2024, 3, 5)) W(Time(9, 5, 7, 45)) W(Timestamp(2024, 3, 5, 9, 5, 7, 45))
  local a = TArray(2) a[1] = 1 a[2] = 2
  W(a) W(TArray(0))
  local s = New("TKavXmlStr") s.XmlStr = "<value><integer>7</integer></value>"
  W(s)
  local b = TDynamicBean() b.Sum = 10 b.Name = "x" b.SUM = 11
  print(b:propNumber(), b:propIndex("name"), b:propName(0), b:propIndex("none"))
  W(b)
  W({x = 1})
  W(Extended(1))
  W(TAscArray())
end
)LUA"));
    // The characters "<" and "/" come out as decimal references, &#60; and &#47;. The fourth part
    // of the times, 45, is dropped. Exponents have a capital E and no plus sign, so 1e20 becomes
    // 1E20. The bag keeps two members, the first under its first spelling Sum with the later value
    // 11; positions count from 0 and an unknown name gives -1. The text held by TKavXmlStr goes
    // out as it is, without a second value element. Unsupported types leave the XML empty and fill
    // the error text.
    EXPECT_EQ(out,
              "<value><NULL></NULL></value>|\n"
              "<value><NULL></NULL></value>|\n"
              "<value><integer>-5</integer></value>|\n"
              "<value><boolean>true</boolean></value>|\n"
              "<value><string></string></value>|\n"
              "<value><string>a&#60;b&#47;c</string></value>|\n"
              "<value><double>1.5</double></value>|\n"
              "<value><double>1E20</double></value>|\n"
              "<value><double>-1.5E-7</double></value>|\n"
              "<value><double>123456789012.25</double></value>|\n"
              "<value><date>2024-03-05Z</date></value>|\n"
              "<value><time>09:05:07Z</time></value>|\n"
              "<value><timestamp>2024-03-05T09:05:07Z</timestamp></value>|\n"
              "<value><array><data><value><integer>1</integer></value><value><integer>2</integer>"
              "</value></data></array></value>|\n"
              "<value><array><data></data></array></value>|\n"
              "<value><integer>7</integer></value>|\n"
              "2\t1\tSum\t-1\n"
              "<value><struct><member><name>Sum</name><value><integer>11</integer></value>"
              "</member><member><name>Name</name><value><string>x</string></value></member>"
              "</struct></value>|\n"
              "<value><string>Разбор структуры не реализован</string></value>|\n"
              "|Возвращаемоый макрофункцией тип '4' не поддерживается.\n"
              "|Возвращаемоый макрофункцией тип '19' не поддерживается.");
}

TEST_F(KavXmlTest, ReadsValuesAndRefusesBadText) {
    // R cuts the address out of texts such as "TArray: 0x...", since it changes from run to run,
    // and the extra parentheses drop the replacement count that gsub returns as a second result.
    // The text with the line break is compared inside the macro, because printing it would add a
    // line and shift all that follow.
    const std::string out = run(QStringLiteral(R"LUA(
function R(x)
  local e = Ref("")
  local v = XML2KAV(x, e)
  print((tostring(v):gsub(": 0x%x+", "")) .. "|" .. e.value)
  return v
end
function Main()
  R("<value><NULL></NULL></value>")
  R("<value><boolean>True</boolean></value>") R("<value><boolean>1</boolean></value>")
  R("<value><double>1,5</double></value>") R("<value><double>1.5</double></value>")
  local e = Ref("")
  print(XML2KAV("<value><string>a\nb</string></value>", e) == "a\r\nb")
  R("<value><date>2024-03-05Z</date></value>") R("<value><time>09:05:07Z</time></value>")
  local a = R("<value><array><data><value><integer>1</integer></value><value><string>z</string></value></data></array></value>")
  print(#a, a[1], a[2])
  local b = R("<value><struct><member><name>k</name><value><integer>1</integer></value></member><member><name>k</name><value><integer>2</integer></value></member></struct></value>")
  print(b.k, b:propNumber())
  local back = R(KAV2XML(b))
  print(back.K)
  R("<value><Integer>1</Integer></value>")
  R("<value><array><data><value><Integer>1</Integer></value></data></array></value>")
  R("<value><array><data> <value><integer>1</integer></value></data></array></value>")
  R("<value></value>")
  R("<value><date>2024-3-5Z</date></value>")
  R("<value><integer>1</integer>")
  R("<other>1</other>")
  R(5)
end
)LUA"));
    const QStringList lines = QString::fromStdString(out).split('\n');
    // Type names are case-sensitive, so Integer is refused, inside an array with a prefix naming
    // the array. A blank between data and value already breaks the structure. Of two members with
    // the same name the later value stays, giving count 1 and value 2. Dates are read by fixed
    // columns: in "2024-3-5Z" the two characters of the month are "3-", hence that message. Of the
    // booleans, "True" is true and "1" is false.
    const QStringList expected = {
        "nil|",
        "true|",
        "false|",
        "1.5|",
        "1.5|",
        "true",
        "05.03.2024|",
        "09:05:07|",
        "TArray|",
        "2\t1\tz",
        "TDynamicBean|",
        "2\t1",
        "TDynamicBean|",
        "2",
        "nil|Тип 'Integer' не поддерживается.",
        "nil|Ошибка при заполнении KAV массива: Тип 'Integer' не поддерживается.",
        "nil|Неверная структура XML",
        "nil|Неверная структура XML",
        "nil|'3-' не является целым числом",
        "nil|Ошибка разбора XML: <value xmlns=\"urn:tarvoltine:kav-value\"><integer>1</integer>",
        "nil|Не найден узел value, для пространства xmlns:n=\"urn:tarvoltine:kav-value\"",
        "nil|Неверный тип параметра 3",
    };
    // A different number of lines stops the test here, since the loop below indexes both lists
    // with the same number.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << i;
}
