import QtQuick
import QtQuick.Layouts
import Quorlan.Common

// A thin separator line across a card.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.separator
}
