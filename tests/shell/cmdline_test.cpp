// The command line: whole-argument options without regard to case, the last occurrence, the
// headless and batch values and their failures.
#include "core/apperror.h"
#include "core/globals.h"
#include "shell/entry.h"
#include "testscope.h"

#include <gtest/gtest.h>

namespace {

QStringList argv(std::initializer_list<const char *> args) {
    QStringList list{QStringLiteral("tarvoltine")};
    for (const char *a : args)
        list << QString::fromUtf8(a);
    return list;
}

class CommandLine : public ::testing::Test {
protected:
    // The test main puts back every other value of the command line as a test ends.
    void TearDown() override { SettingsRoot.clear(); }
    static QString failure(const QStringList &args) {
        try {
            ReadHeadlessOptions(args);
            ReadSignInOptions(args);
        } catch (const AppError &e) {
            return e.message();
        }
        return {};
    }
};

TEST_F(CommandLine, OptionsAreWholeArgumentsWithoutCaseAndTheLastCounts) {
    const QStringList args = argv({"/v", "5", "/Vx", "9", "/V", "7", "/a", "Корень\\Б"});
    EXPECT_TRUE(HasOption(args, QStringLiteral("/V")));
    EXPECT_TRUE(HasOption(args, QStringLiteral("/A")));
    EXPECT_FALSE(HasOption(args, QStringLiteral("/M")));
    EXPECT_EQ(GetOptionValue(args, QStringLiteral("/V")), QStringLiteral("7"));
    EXPECT_EQ(GetOptionValue(args, QStringLiteral("/a")), QStringLiteral("Корень\\Б"));
    // The program name is not an argument; an option as the last argument has no value.
    EXPECT_FALSE(HasOption(QStringList{QStringLiteral("/V")}, QStringLiteral("/V")));
    EXPECT_EQ(GetOptionValue(argv({"/M", "X.MAC", "/M"}), QStringLiteral("/M")), QString());
}

TEST_F(CommandLine, HeadlessCycleTakesStateCodeAndBatchLogin) {
    EXPECT_EQ(failure(argv({"/v", "12", "/b", "/l", "admin", "/P", " pw ", "/S", "/A", "R"})),
              QString());
    EXPECT_TRUE(HeadlessMode);
    EXPECT_EQ(HeadlessStateCode, 12);
    EXPECT_TRUE(BatchSignIn);
    EXPECT_EQ(BatchLogin, QStringLiteral("admin"));
    EXPECT_EQ(BatchPassword, QStringLiteral(" pw ")); // values are taken unchanged
    EXPECT_TRUE(IpHostMode);
    EXPECT_EQ(SettingsRoot, QStringLiteral("R"));
}

TEST_F(CommandLine, FailureTexts) {
    const QString noState =
        QStringLiteral("Не задано Состояние \"ИЗ\" шага для безинтерфейсного режима");
    const QString noMacro = QStringLiteral("Не задано имя макрофайла для безинтерфейсного режима");
    const QString noLogin = QStringLiteral("Не задана учетная запись для безинтерфейсного режима");
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {argv({"/V"}), noState},
        {argv({"/V", "abc"}), noState},
        {argv({"/V", "0"}), noState},
        {argv({"/B", "/L", "u", "/M"}), noMacro},
        {argv({"/V", "5"}), noLogin},
        {argv({"/V", "5", "/L", "admin"}), noLogin}, // /L counts only with /B
        {argv({"/M", "A.MAC", "/B"}), noLogin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        ResetRunState();
        EXPECT_EQ(failure(c.args), c.message);
    }
}

TEST_F(CommandLine, ValueOfOneOptionIsStillExaminedAsAnOption) {
    // The login becomes the text /P, and /P still takes the argument after it.
    EXPECT_EQ(failure(argv({"/M", "JOB.MAC", "/MF", "Run", "/MP", "x y", "/B", "/L", "/P", "pw"})),
              QString());
    EXPECT_EQ(HeadlessMacroFile, QStringLiteral("JOB.MAC"));
    EXPECT_EQ(HeadlessMacroProc, QStringLiteral("Run"));
    EXPECT_EQ(HeadlessMacroParam, QStringLiteral("x y"));
    EXPECT_EQ(BatchLogin, QStringLiteral("/P"));
    EXPECT_EQ(BatchPassword, QStringLiteral("pw"));
    EXPECT_EQ(HeadlessStateCode, 0);
}

TEST_F(CommandLine, InteractiveRunIgnoresBatchValuesWithoutB) {
    EXPECT_EQ(failure(argv({"/L", "admin", "/P", "pw"})), QString());
    EXPECT_FALSE(HeadlessMode);
    EXPECT_FALSE(BatchSignIn);
    EXPECT_TRUE(BatchLogin.isEmpty());
}

// A batch sign-in's passwords may come from the environment, where other local users do not see
// them; a value on the command line wins, and both variables are gone once read, also without /B.
TEST_F(CommandLine, BatchPasswordsComeFromTheEnvironmentWhenNotGiven) {
    const struct {
        QStringList args;
        const char *password, *keyPassword;
    } cases[] = {
        {argv({"/M", "A.MAC", "/B", "/L", "oper", "/U", "key"}), "env pw", "env key"},
        {argv({"/M", "A.MAC", "/B", "/L", "oper", "/P", "line", "/C", ""}), "line", ""},
        {argv({"/L", "oper"}), "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        ResetRunState();
        qputenv("TARV_PASSWORD", "env pw");
        qputenv("TARV_KEY_PASSWORD", "env key");
        EXPECT_EQ(failure(c.args), QString());
        EXPECT_EQ(BatchPassword, QString::fromUtf8(c.password));
        EXPECT_EQ(BatchCryptoPassword, QString::fromUtf8(c.keyPassword));
        EXPECT_FALSE(qEnvironmentVariableIsSet("TARV_PASSWORD"));
        EXPECT_FALSE(qEnvironmentVariableIsSet("TARV_KEY_PASSWORD"));
    }
}

TEST_F(CommandLine, HeadlessRequestIsSeenBeforeTheApplicationExists) {
    char prog[] = "tarvoltine", v[] = "/v", m[] = "/m", five[] = "5", other[] = "/VX";
    char *withV[] = {prog, v, five};
    char *withM[] = {prog, m};
    char *neither[] = {prog, other, five};
    EXPECT_TRUE(HeadlessRequested(3, withV));
    EXPECT_TRUE(HeadlessRequested(2, withM));
    EXPECT_FALSE(HeadlessRequested(3, neither));
}

} // namespace
