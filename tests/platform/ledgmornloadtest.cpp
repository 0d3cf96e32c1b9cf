// The posting engine as the start-up loads it: the failure texts of a missing library,
// a missing export and an incomplete table of operations, and the real engine's day and login.
#include "platformtest.h"

#include "core/apperror.h"
#include "core/ledgmornload.h"

#include <QDate>
#include <QFile>

namespace {

class LedgmornLoadTest : public PlatformTest {
protected:
    void TearDown() override {
        ReleasePostingEngine();
        PlatformTest::TearDown();
    }
};

TEST_F(LedgmornLoadTest, BrokenEnginesGiveTheFailureTexts) {
    const struct {
        const char *variant, *message;
    } cases[] = {
        {"missing", "Ошибка 126 при загрузке Ledgmorn.dll"},
        {"norelease", "Ошибка 127 при поиске функции 'ReleaseILedgmorn' в Ledgmorn.dll"},
        // The program calls the operations by position: an empty one is refused at load.
        {"hole", "Ошибка 127 при поиске функции 'ILedgmorn[5]' в Ledgmorn.dll"},
    };
    for (const auto &c : cases) {
        dynlib::setLibraryDirectory(QStringLiteral(TARV_BROKEN_DIR "/") + c.variant);
        try {
            LoadPostingEngine(nullptr);
            ADD_FAILURE() << c.variant << " loaded";
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.variant;
        }
        ReleasePostingEngine();
    }
    EXPECT_TRUE(logged(QStringLiteral("libledgmorn.so")));
}

TEST_F(LedgmornLoadTest, RealEngineGivesTheDayAndRegistersUsers) {
    env.set("LEDGMORN_DATABASE", QFile::encodeName(dir + "ledger.db"));
    LoadPostingEngine(nullptr);
    ASSERT_TRUE(PostingEngineLoaded());
    const QDate today = QDate::currentDate();
    EXPECT_EQ(PostingEngineBankDay(),
              quint32((today.year() << 16) | (today.month() << 8) | today.day()));
    bool admin = false;
    QString error;
    EXPECT_TRUE(PostingEngineLogin(1, QStringLiteral("demo"), admin, error));
    EXPECT_TRUE(admin);
    EXPECT_FALSE(PostingEngineLogin(3, QStringLiteral("nope"), admin, error));
    EXPECT_EQ(error, QStringLiteral("Неверный пароль пользователя 3"));
}

} // namespace
