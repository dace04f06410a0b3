// The Prompts card: adding, renaming, editing and deleting prompts, the two pickers and the
// chosen ids, the prompt texts the chat and the API then use, and a list model that edits
// rows in place (so the field being typed in keeps its delegate).
#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "ui/menubar_settings/PromptSettings.h"
#include "ui/menubar_settings/SettingsScreen.h"

#include <QSignalSpy>

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::PromptSettings;
using quorlan::menubar::SettingsScreen;

namespace {

// Puts the prompt list and the settings screen on one real AppState. Edits go through prompts_,
// and the file checks depend on screen_ watching the same state, since no test asks for a save
// itself.
class Prompts : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        state_ = std::make_unique<AppState>(AppStateOptions{folder(), std::make_shared<MemorySecretStore>()});
        screen_.setState(state_.get());
        prompts_.setState(state_.get());
    }
    // Reads through the model's role, as a QML delegate would, so the role mapping is tested along
    // with the data.
    QString id(int row) const { return prompts_.data(prompts_.index(row), PromptSettings::IdRole).toString(); }
    QString name(int row) const { return prompts_.data(prompts_.index(row), PromptSettings::NameRole).toString(); }
    const ServerConfig& config() const { return state_->serverConfig(); }

    // Declared first and so destroyed last, after the two objects that refer to it.
    std::unique_ptr<AppState> state_;
    SettingsScreen screen_;  // saves every change
    PromptSettings prompts_;
};

// Picker index 0 stands for Default even with no prompts, which puts the prompt in row n at picker
// index n + 1.
TEST_F(Prompts, EmptyListAndTheDefaultCaption) {
    EXPECT_TRUE(prompts_.isEmpty());
    EXPECT_EQ(prompts_.pickerEntries(), QStringList{"Default"});
    EXPECT_EQ(prompts_.chatPromptIndex(), 0);
    // The default prompt is cut after 60 characters, here in the middle of a word, and the
    // ellipsis goes inside the closing quote.
    EXPECT_EQ(prompts_.defaultCaption(),
              QString("Default: \"You are a helpful assistant. Respond concisely and in Englis") + QChar(0x2026) + "\"");
    EXPECT_EQ(config().chatSystemPrompt(), kDefaultSystemPrompt);
}

TEST_F(Prompts, AddRenameChooseAndDelete) {
    prompts_.addPrompt();
    prompts_.addPrompt();
    ASSERT_EQ(prompts_.rowCount(), 2);
    EXPECT_EQ(prompts_.pickerEntries(), QStringList({"Default", "New Prompt", "New Prompt"}));
    EXPECT_NE(id(0), id(1)) << "told apart by their ids";
    // The id is optional, and an unset one means Default.
    EXPECT_FALSE(config().chatPromptId) << "a new prompt is chosen nowhere";
    EXPECT_EQ(config().prompts[1].content, "");

    prompts_.setName(0, "Pirate");
    prompts_.setContent(0, "Talk like a pirate.");
    prompts_.setName(1, "Terse");
    EXPECT_EQ(prompts_.pickerEntries(), QStringList({"Default", "Pirate", "Terse"})) << "renames reach the pickers";

    // Picker index 1 is row 0, Pirate, because Default takes index 0.
    prompts_.chooseChatPrompt(1);
    prompts_.chooseApiPrompt(1);
    EXPECT_EQ(prompts_.chatPromptIndex(), 1);
    EXPECT_EQ(config().chatSystemPrompt(), "Talk like a pirate.");
    EXPECT_EQ(config().apiSystemPrompt(), "Talk like a pirate.");
    prompts_.chooseApiPrompt(2);
    // Index 2 is Terse, whose content was never set. A chosen prompt with no text must not fall
    // back to the default prompt.
    EXPECT_EQ(config().apiSystemPrompt(), "") << "an empty content stays empty";

    // every edit was saved: the file holds the prompts and the chosen ids
    const QByteArray file = read(this->file("config.json"));
    // The file is read without running the event loop, so the edits must be on disk by the time
    // the calls return. The match also fixes the compact JSON form, with content directly after
    // name.
    EXPECT_TRUE(file.contains(R"("name":"Pirate","content":"Talk like a pirate.")")) << file.toStdString();
    EXPECT_TRUE(file.contains(R"("chatPromptId":")" + id(0).toUtf8() + '"')) << file.toStdString();
    EXPECT_TRUE(file.contains(R"("apiPromptId":")" + id(1).toUtf8() + '"'));

    // deleting a prompt chosen nowhere leaves both choices
    prompts_.addPrompt();
    // Deletion goes by id and not by row. The removed prompt is the last one, so the indices of
    // the chosen prompts do not shift.
    prompts_.deletePrompt(id(2));
    EXPECT_EQ(prompts_.chatPromptIndex(), 1);
    EXPECT_EQ(prompts_.apiPromptIndex(), 2);

    // deleting the one chosen for both sets both back to Default, in one save
    state_->modifyServerConfig([&](ServerConfig& c) { c.apiPromptId = c.prompts[0].id; });
    // Taken while Pirate is still row 0; after the deletion that row is Terse.
    const QString pirate = id(0);
    prompts_.deletePrompt(pirate);
    EXPECT_EQ(prompts_.rowCount(), 1);
    EXPECT_EQ(name(0), "Terse");
    EXPECT_FALSE(config().chatPromptId);
    EXPECT_FALSE(config().apiPromptId);
    // Terse has moved up to row 0, picker index 1, so 0 shows that the choice did not slide to the
    // neighbour.
    EXPECT_EQ(prompts_.chatPromptIndex(), 0);
    EXPECT_EQ(prompts_.apiPromptIndex(), 0);
    // The text is the common ending of chatPromptId and apiPromptId, so one search covers both
    // keys.
    EXPECT_FALSE(read(this->file("config.json")).contains("PromptId")) << "absent ids are left out of the file";
}

TEST_F(Prompts, RowsAreEditedInPlaceNotRebuilt) {
    prompts_.addPrompt();
    prompts_.addPrompt();
    prompts_.addPrompt();
    // The spies are made after the three additions, so their counts start at zero and cover only
    // the edits below.
    QSignalSpy resets(&prompts_, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&prompts_, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&prompts_, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&prompts_, &QAbstractItemModel::dataChanged);

    prompts_.setContent(1, "a");
    prompts_.setContent(1, "ab");
    // One dataChanged for each edit; its first argument is the top left index, which names the
    // row.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 1);
    prompts_.deletePrompt(id(1));
    ASSERT_EQ(removed.size(), 1);
    // rowsRemoved carries parent, first and last, so argument 1 is the first removed row.
    EXPECT_EQ(removed[0][1].toInt(), 1);
    prompts_.addPrompt();
    EXPECT_EQ(inserted.size(), 1);
    // A reset would make a view rebuild its delegates, and the field being typed in would lose
    // focus.
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(prompts_.rowCount(), 3);

    // a list replaced from elsewhere is taken over whole
    state_->modifyServerConfig([](ServerConfig& c) { std::reverse(c.prompts.begin(), c.prompts.end()); });
    // Reversing keeps the number of prompts and the set of ids, so the model has to notice the
    // changed order itself.
    EXPECT_EQ(resets.size(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(id(i), json::uuidText(config().prompts[i].id)) << i;
}

// A fresh random id matches no prompt, as when the stored choice outlives its prompt. Both the
// picker and the prompt text must then act as if nothing were chosen.
TEST_F(Prompts, AChosenIdThatNamesNoPromptReadsAsDefault) {
    state_->modifyServerConfig([](ServerConfig& c) { c.chatPromptId = QUuid::createUuid(); });
    EXPECT_EQ(prompts_.chatPromptIndex(), 0);
    EXPECT_EQ(config().chatSystemPrompt(), kDefaultSystemPrompt);
    // The index already reads 0, so a setter that skipped unchanged indices would leave the stale
    // id stored.
    prompts_.chooseChatPrompt(0);
    EXPECT_FALSE(config().chatPromptId) << "choosing Default clears the stale id";
}

}  // namespace
