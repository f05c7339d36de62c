// The traffic-usage card: the donut of the upload and download totals, its legend when there is
// room for it, and the two totals with their units.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    objectName: "trafficUsageCard"
    implicitHeight: 184
    height: 184
    infoLabel: Texts.trafficUsage
    infoIcon: Icons.glyph(0xE1B3)
    pressAction: () => {}
    TrafficCardModel { id: traffic }
    readonly property color blendTarget: Theme.dark ? Qt.rgba(1, 1, 1, 1) : Qt.rgba(0, 0, 0, 1)
    readonly property color upColor: Qt.tint(Theme.primary, Qt.rgba(blendTarget.r, blendTarget.g,
                                                                     blendTarget.b, 0.2))
    readonly property color downColor: Qt.tint(Theme.tertiary, Qt.rgba(blendTarget.r, blendTarget.g,
                                                                        blendTarget.b, 0.3))
    readonly property real legendRoom: body.width - donut.width - 8
    readonly property bool legendShown: CardRules.legendFits(
        legendRoom, TextFit.width(Texts.upload, Theme.bodySmall),
        TextFit.width(Texts.download, Theme.bodySmall))

    Column {
        id: body
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        anchors.bottomMargin: 16
        spacing: 8
        Row {
            id: chartRow
            width: parent.width
            height: body.height - Theme.bodyMedium.pixelSize * 3 - 16
            spacing: 8
            DonutChartFrame {
                id: donut
                objectName: "trafficDonut"
                width: chartRow.height
                height: chartRow.height
                chartData: [{ value: traffic.upSlice, color: card.upColor },
                            { value: traffic.downSlice, color: card.downColor }]
                duration: 300
            }
            Column {
                objectName: "trafficLegend"
                visible: card.legendShown
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Repeater {
                    model: [{ text: Texts.upload, color: card.upColor },
                            { text: Texts.download, color: card.downColor }]
                    Row {
                        required property var modelData
                        spacing: 4
                        Rectangle {
                            width: 20; height: 8; radius: 2
                            anchors.verticalCenter: parent.verticalCenter
                            color: modelData.color
                        }
                        Text {
                            text: modelData.text
                            font: Theme.bodySmall
                            color: Theme.onSurface
                            elide: Text.ElideRight
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
        }
        Repeater {
            model: [{ name: "up", icon: 0xE0A0, color: card.upColor,
                      number: traffic.upNumber, unit: traffic.upUnit },
                    { name: "down", icon: 0xE097, color: card.downColor,
                      number: traffic.downNumber, unit: traffic.downUnit }]
            Item {
                id: line
                required property var modelData
                objectName: "traffic_" + modelData.name
                width: body.width
                height: number.implicitHeight
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.number + " " + modelData.unit
                Text {
                    id: arrow
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Icons.family
                    font.pixelSize: 14
                    text: Icons.glyph(line.modelData.icon)
                    color: line.modelData.color
                }
                Text {
                    id: number
                    objectName: "number"
                    anchors.left: arrow.right
                    anchors.leftMargin: 8
                    anchors.right: unit.left
                    text: line.modelData.number
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                    elide: Text.ElideRight
                }
                Text {
                    id: unit
                    objectName: "unit"
                    anchors.right: parent.right
                    text: line.modelData.unit
                    font: Theme.bodyMedium
                    color: Theme.onSurfaceVariant
                }
            }
        }
    }
}
