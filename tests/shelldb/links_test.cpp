// The links between the subsystems that the shell sets at start-up: a lower floor calls up
// only through them, so one left unset fails quietly at run time.
#include "core/settings.h"
#include "documents/documents.h"
#include "macro/macro.h"
#include "shell/mainlinks.h"
#include "steps/steps.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(StartUpLinks, TheShellSetsEveryLinkOfTheLowerFloors) {
    QTemporaryDir macros;
    mainlinks::loadMacroEngine();
    mainlinks::startMacroCache(macros.path() + QLatin1Char('/'), macros.path() + QLatin1Char('/'));
    mainlinks::linkSendStep();

    const DocumentMacroLinks &doc = documentMacroLinks();
    EXPECT_TRUE(doc.runDocMacro && doc.runMacroInt && doc.runMacroForDocument &&
                doc.printDocuments && doc.sendMailWithAttachment && doc.showReferenceBook);
    const DocumentBookLinks &books = documentBookLinks();
    EXPECT_TRUE(books.borrow && books.openWhere && books.dataSet && books.giveBack);
    EXPECT_TRUE(documentCardLinks().showCard && documentCardLinks().showCardModal);
    const StepLinks &steps = stepLinks();
    EXPECT_TRUE(steps.runMacro && steps.runMacroStr && steps.runMacroWithGlobalDoc &&
                steps.compileModule && steps.progressOpen && steps.progressSetPosition &&
                steps.progressClose && steps.checkVisaRules);
    EXPECT_NE(SendStepHook, nullptr);
    EXPECT_TRUE(macroLinks().showCalendar);

    mainlinks::stopMacroCache();
    mainlinks::unloadMacroEngine();
}
