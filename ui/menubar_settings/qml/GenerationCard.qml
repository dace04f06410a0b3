import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// The reply's token limit, the sampling temperature and whether models may think aloud.
SettingsCard {
    id: card
    objectName: "generationCard"
    required property SettingsScreen screen
    title: "Generation"
    icon: "text.word.spacing"
    iconColor: "#af52de"
    bodySpacing: 16

    SettingsRow {
        label: "Max Tokens"
        Rectangle {
            objectName: "maxTokensStepper"
            implicitWidth: 44
            implicitHeight: 22
            radius: 5
            color: Theme.fill
            border.width: 1
            border.color: Theme.separator
            Row {
                anchors.fill: parent
                Repeater {
                    model: [-1, 1]
                    delegate: AbstractButton {
                        id: step
                        required property int modelData
                        objectName: modelData < 0 ? "maxTokensDown" : "maxTokensUp"
                        width: 22
                        height: 22
                        enabled: modelData < 0 ? card.screen.canDecreaseMaxTokens : card.screen.canIncreaseMaxTokens
                        onClicked: card.screen.stepMaxTokens(modelData)
                        background: Rectangle {
                            radius: 5
                            color: step.pressed ? Theme.tertiaryFill : "transparent"
                        }
                        contentItem: Text {
                            text: step.modelData < 0 ? "\u2212" : "+"
                            font.pixelSize: 13
                            color: step.enabled ? Theme.text : Theme.quaternary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
        }
        Text {
            objectName: "maxTokensValue"
            Layout.preferredWidth: 50
            horizontalAlignment: Text.AlignRight
            text: String(card.screen.maxTokens)
            font.family: Theme.monospace
            font.pixelSize: Theme.body
            color: Theme.secondary
        }
    }
    SettingsRow {
        label: "Temperature"
        Slider {
            objectName: "temperatureSlider"
            implicitWidth: 140
            from: 0
            to: 2
            stepSize: 0.1
            snapMode: Slider.SnapAlways
            value: card.screen.temperature
            onMoved: card.screen.temperature = value
        }
        Text {
            objectName: "temperatureValue"
            Layout.preferredWidth: 30
            horizontalAlignment: Text.AlignRight
            text: card.screen.temperatureText
            font.family: Theme.monospace
            font.pixelSize: Theme.body
            color: Theme.secondary
        }
    }
    SettingsRow {
        label: "Hide Thinking"
        SettingsToggle {
            objectName: "hideThinkingToggle"
            checked: card.screen.hideThinking
            onToggledTo: (on) => card.screen.hideThinking = on
        }
    }
}
