# Read by CTest after the tests are discovered (quillprint_tests_TESTS names
# them all). CTest starts the longest tests first by their COST: the times
# of the last run once there is one (Testing/Temporary/CTestCostData.txt),
# else these, so that on a first run too the tests that wait (a printer
# time-out waited out, a CUPS scheduler, a terminal) start at once and wait
# side by side with the quick ones instead of after them. Each is about the
# seconds the test takes in an optimised build; the first pattern a test
# matches gives its cost, and a test that matches none costs nothing.
set(qp_test_costs
  "^CupsProgram\\.UnreachableSchedulerIsAUsageError$" 1.1
  "^Cups/CupsStuckScheduler\\..*/AnswersOnlyAfterTheRun" 2.1
  "^PdfPrinterTest\\.SamePaperGivesTheSameBytes$" 0.9
  "^TerminalTyping\\.FortyRefusedKeys" 1.6
  "^CupsRun\\.CtrlZWhileTheJobIsFollowed" 1.6
  "^PrinterFaults/ACommandThatStopsFailsOrLingers\\..*(ReadsNothing|Takes30000Bytes)NeverExits" 1.1
  "^CupsRun/CupsRunFollowed\\..*/Slow" 1.5
  "^FaultMatrix\\.APrinterOnATerminalLine$" 1.4
  "^CupsRun/CupsRunFollowed\\..*/Stuck" 1.1
  "^PrinterFaults/ACommandThatStopsFailsOrLingers\\..*NeverExits" 0.6
  "^CupsRun\\.(InstancesAndJobOptions|PdfJobCarriesThePages)" 1.1
  "^FaultMatrix/SignalsWhileTheEndWaitsForTheCommand\\..*/SIGINT" 0.6
  "^Cases/CommandMessagesAndProcesses\\..*/.*(Lingers|ReadsWhileItIsEnded)" 1.1
  "^PrinterFaults/AFifoWhoseReaderStopsOrGoes\\..*AReaderThat(NeverReads|Takes30000BytesAndStops)" 0.6
  "^TerminalRestore/EveryWayOut\\..*/AStuckPrintersTimeOut" 1
  "^Cups/CupsStuckScheduler\\." 0.9
  "^CupsRun\\.FailedJob" 0.8
  "^(SingleTextTest|FatRunTest)\\." 0.7
  "^CupsRun\\." 0.5
  "^(Cases/SharedPaperFile\\..*HeldForGood|Sizes/SocketPeer\\..*NeverReads)" 0.5
  "^FaultMatrix/SignalsWhileTheEndWaitsForTheCommand\\." 0.6
  "^FaultMatrix/APrinterFailingAfterAReportOrABreak\\..*/AStuckPrinter" 0.5
  "^TerminalRestore/EveryWayOut\\..*/SIG[A-Z]+While" 0.6
  "^HostPrinterTest\\.AStuckReaderTimesOut$" 0.5
)
foreach(qp_test IN LISTS quillprint_tests_TESTS)
  set(qp_patterns ${qp_test_costs})
  while(qp_patterns)
    list(POP_FRONT qp_patterns qp_pattern qp_cost)
    if(qp_test MATCHES "${qp_pattern}")
      set_tests_properties("${qp_test}" PROPERTIES COST ${qp_cost})
      break()
    endif()
  endwhile()
endforeach()
