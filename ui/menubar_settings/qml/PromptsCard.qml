import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// The user's system prompts, and which one the chat and the API use.
SettingsCard {
    id: card
    objectName: "promptsCard"
    title: "Prompts"
    icon: "text.quote"
    iconColor: "#00c7be"
    bodySpacing: 12

    PromptSettings {
        id: prompts
        state: Store.state
    }

    Text {
        objectName: "noPromptsText"
        visible: prompts.isEmpty
        text: "No custom prompts. The default prompt will be used."
        font.pixelSize: Theme.caption
        color: Theme.tertiary
    }
    Repeater {
        model: prompts
        delegate: Rectangle {
            id: promptRow
            objectName: "promptRow"
            required property int index
            required property string promptId
            required property string name
            required property string content
            Layout.fillWidth: true
            implicitHeight: rowColumn.implicitHeight + 16
            radius: 8
            color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.04)
            ColumnLayout {
                id: rowColumn
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        objectName: "promptName"
                        Layout.fillWidth: true
                        Layout.maximumWidth: 200
                        placeholderText: "Prompt name"
                        font.pixelSize: Theme.callout
                        font.weight: Font.Medium
                        text: promptRow.name
                        onTextEdited: prompts.setName(promptRow.index, text)
                    }
                    Item { Layout.fillWidth: true }
                    AbstractButton {
                        objectName: "deletePrompt"
                        implicitWidth: 22
                        implicitHeight: 22
                        hoverEnabled: true
                        onClicked: prompts.deletePrompt(promptRow.promptId)
                        background: Rectangle { radius: 5; color: parent.hovered ? Theme.fill : "transparent" }
                        contentItem: Item {
                            SysIcon { anchors.centerIn: parent; name: "trash"; size: 13; color: Theme.red }
                        }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: Math.max(50, Math.min(100, editor.implicitHeight + 12))
                    radius: 6
                    color: Theme.tertiaryFill
                    // scrolls only a text longer than the box: the wheel over a prompt that
                    // fits scrolls the settings
                    Flickable {
                        objectName: "promptScroller"
                        anchors.fill: parent
                        anchors.margins: 6
                        clip: true
                        contentWidth: width
                        contentHeight: editor.implicitHeight
                        interactive: contentHeight > height
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        TextArea.flickable: TextArea {
                            id: editor
                            objectName: "promptContent"
                            padding: 0
                            wrapMode: TextEdit.Wrap
                            font.family: Theme.monospace
                            font.pixelSize: 12
                            color: Theme.text
                            background: null
                            text: promptRow.content
                            onTextChanged: if (activeFocus) prompts.setContent(promptRow.index, text)
                        }
                    }
                }
            }
        }
    }
    Button {
        objectName: "addPromptButton"
        implicitHeight: 24
        leftPadding: 10
        rightPadding: 10
        onClicked: prompts.addPrompt()
        contentItem: Row {
            spacing: 4
            SysIcon { anchors.verticalCenter: parent.verticalCenter; name: "plus"; size: 11; color: Theme.text }
            Text { text: "Add Prompt"; font.pixelSize: Theme.caption; color: Theme.text }
        }
    }
    Divider {}
    SettingsRow {
        label: "Chat Prompt"
        ComboBox {
            objectName: "chatPromptPicker"
            implicitWidth: 160
            font.pixelSize: Theme.callout
            model: prompts.pickerEntries
            currentIndex: prompts.chatPromptIndex
            onActivated: (entry) => prompts.chooseChatPrompt(entry)
        }
    }
    SettingsRow {
        label: "API Prompt"
        ComboBox {
            objectName: "apiPromptPicker"
            implicitWidth: 160
            font.pixelSize: Theme.callout
            model: prompts.pickerEntries
            currentIndex: prompts.apiPromptIndex
            onActivated: (entry) => prompts.chooseApiPrompt(entry)
        }
    }
    Text {
        objectName: "defaultPromptCaption"
        Layout.fillWidth: true
        text: prompts.defaultCaption
        font.pixelSize: Theme.caption
        color: Theme.tertiary
        elide: Text.ElideRight
    }
}
